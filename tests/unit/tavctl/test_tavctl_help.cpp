// tavctl's help and version: the usage of every command or of one, asked for as
// "help COMMAND" or "COMMAND --help", and "--" that ends the options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavctl_args.h"

namespace {

// Checks what tavctl's parser and usage functions give for help, version and "--", without
// starting the tool. Each command line goes through parse(), which copies the words into a
// writable, null-terminated argv; a result of 0 means accepted, and the tests then read the
// options, or else the error text. The usage tests look for exact pieces of the help, so changes
// to its wording or section headings have to be made here too.
int parse(std::vector<std::string> args, tavctl_options_t *opt, std::string *error) {
  std::vector<char *> argv;
  static char program[] = "tavctl";
  argv.push_back(program);
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return tavctl_parse_args(static_cast<int>(argv.size() - 1), argv.data(), opt, error);
}

TEST(TavctlHelp, OfEveryCommandOrOfOne) {
  struct Case {
    std::vector<std::string> args;
    tavctl_command_t topic;
  };
  // TAVCTL_NO_COMMAND stands for the general help. "-h attest" belongs there because the option
  // comes before the command, while "attest --help" is about attest.
  const Case cases[] = {
      {{"--help"}, TAVCTL_NO_COMMAND},
      {{"help"}, TAVCTL_NO_COMMAND},
      {{"-h", "attest"}, TAVCTL_NO_COMMAND},
      {{"help", "attest"}, TAVCTL_ATTEST},
      {{"attest", "--help"}, TAVCTL_ATTEST},
      {{"--json", "measure", "-h"}, TAVCTL_MEASURE},
      {{"cancel", "--help"}, TAVCTL_CANCEL},
      {{"help", "help"}, TAVCTL_HELP},
  };
  for (const Case &c : cases) {
    tavctl_options_t opt;
    std::string error;
    ASSERT_EQ(parse(c.args, &opt, &error), 0) << c.args[0] << " " << error;
    EXPECT_TRUE(opt.help);
    EXPECT_EQ(opt.help_topic, c.topic) << c.args[0];
  }
  tavctl_options_t opt;
  std::string error;
  EXPECT_NE(parse({"help", "reboot"}, &opt, &error), 0);
  EXPECT_EQ(error, "unknown command reboot");
}

TEST(TavctlHelp, ACommandsUsageIsItsOwn) {
  const std::string all = tavctl_usage();
  const std::string attest = tavctl_usage(TAVCTL_ATTEST);
  EXPECT_EQ(attest.rfind("usage: tavctl [--json] [--socket PATH] [--timeout SECONDS] [--cmd N] attest [--baseline FILE]\n", 0), 0u)
      << attest;
  // The help of one command must not carry the synopsis or the section of another, though the exit
  // status list is common to both.
  EXPECT_EQ(attest.find("measure [--root"), std::string::npos) << attest;
  EXPECT_EQ(attest.find("\nwatch\n"), std::string::npos) << attest;
  EXPECT_NE(attest.find("exit status:"), std::string::npos);
  for (const char *word : {"devinfo\n", "attest\n", "measure\n", "watch\n", "baseline\n", "cancel\n", "help\n"})
    EXPECT_NE(all.find(std::string("\n") + word), std::string::npos) << word;
  EXPECT_NE(all.find("35 blocked by another job"), std::string::npos);
  EXPECT_EQ(tavctl_version_text(), "tavctl " TAVCTL_VERSION "\n");
}

TEST(TavctlArgs, DoubleDashEndsTheOptions) {
  tavctl_options_t opt;
  std::string error;
  // The same word can be an option or a command by its place: --json before the "--" sets the
  // style, after it the parser takes it for a command and refuses it.
  ASSERT_EQ(parse({"--json", "--", "attest"}, &opt, &error), 0) << error;
  EXPECT_EQ(opt.command, TAVCTL_ATTEST);
  EXPECT_EQ(opt.style, TAVCTL_JSON);
  // After it an option is a word like any other: no command of that name.
  EXPECT_NE(parse({"attest", "--", "--json"}, &opt, &error), 0);
  EXPECT_EQ(error, "unknown command --json");
  ASSERT_EQ(parse({"--version"}, &opt, &error), 0);
  EXPECT_TRUE(opt.version);
}

}  // namespace
