// The baseline document: a round trip, the reader on malformed and truncated documents
// (one line naming what is wrong, never a crash), and tavctl's exit status for them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tavctl_args.h"
#include "tavctl_command.h"
#include "tavctl_json.h"

namespace {

// Checks the baseline document at two levels: by calling the writer and the parser directly, and
// by running tavctl on files with the same broken texts. Most field-level cases are made from one
// valid sample by replacing a piece of its written form, and each is paired with a fragment of the
// reason expected. The direct tests want -1 and an error without a line feed; the process test
// wants the usage exit status and a single line on standard error. A case added to the shared list
// is therefore tried both ways.
const std::string kSum(40, 'a');
const std::string kEndSum = "file:" + std::string(40, '0');

tavctl_baseline_t sample(void) {
  tavctl_baseline_t b;
  // The three items differ on purpose: the code item is the one with a size, the second path holds
  // quotes and a backslash that the writer must escape, and the third has an empty path and
  // attribute. A code_size of -1 stands for no size.
  b.expect.items = {{TAVCTL_CODE_KEY, "type:2", kSum, 123456},
                    {"/system/bin/a \"quoted\"\\x5c", "mode:100755|size:10|type:2", kSum, -1},
                    {"", "", kSum, -1}};
  b.expect.total = 3;
  b.expect.sum = kEndSum;
  b.root = "/images/one";
  b.tavd = "/images/one/system/tav/bin/tavd";
  b.tool = "tavctl 1.2.3";
  return b;
}

TEST(BaselineJson, ReadsBackWhatItWrites) {
  const tavctl_baseline_t b = sample();
  const std::string text = tavctl_baseline_json(b);
  tavctl_baseline_t back;
  std::string error;
  ASSERT_EQ(tavctl_baseline_parse(text.data(), text.size(), &back, &error), 0) << error;
  EXPECT_EQ(back.root, b.root);
  EXPECT_EQ(back.tavd, b.tavd);
  EXPECT_EQ(back.tool, b.tool);
  EXPECT_EQ(back.expect.total, b.expect.total);
  EXPECT_EQ(back.expect.sum, b.expect.sum);
  ASSERT_EQ(back.expect.items.size(), b.expect.items.size());
  for (size_t i = 0; i < b.expect.items.size(); i++) {
    EXPECT_EQ(back.expect.items[i].path, b.expect.items[i].path);
    EXPECT_EQ(back.expect.items[i].attribute, b.expect.items[i].attribute);
    EXPECT_EQ(back.expect.items[i].sum, b.expect.items[i].sum);
    EXPECT_EQ(back.expect.items[i].code_size, b.expect.items[i].code_size);
  }
}

// A valid document with one piece replaced.
std::string with(const std::string &from, const std::string &to) {
  std::string text = tavctl_baseline_json(sample());
  // Only the first match is replaced, so a change to the sum all items share lands in items[0].
  // The pieces must match the writer's spacing exactly, as in "total": 3 with one blank.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Without a match the valid text comes back unchanged, since replace would throw on npos; the
  // expectation above has already failed the test by then.
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

struct bad_case_t {
  const char *name;
  std::string text;
  std::string error;  // a part of the reason
};

// Each replacement keeps the rest of the document well formed, so that only the intended check can
// refuse it. Turning "items": [ into "items": 1, "x": [ gives the old list a new name and leaves
// valid JSON. The total 4294967296 is 2^32, one more than 32 bits can hold, and the 10000 open
// brackets try the parser's nesting limit.
std::vector<bad_case_t> bad_cases(void) {
  return {
      {"empty", "", "empty file"},
      {"only blanks", "  \n", "truncated"},
      {"open brace", "{", "truncated"},
      {"cut in a text", "{\"format\": \"tavctl-bas", "truncated"},
      {"not json", "format=tavctl-baseline", "not valid JSON at byte"},
      {"trailing comma", "{\"format\": 1,}", "not valid JSON"},
      {"bad utf8", "{\"format\": \"\xff\"}", "not valid JSON"},
      {"list", "[1, 2]", "not a JSON object"},
      {"trailing", tavctl_baseline_json(sample()) + "x", "more after the document"},
      {"two documents", tavctl_baseline_json(sample()) + "{}", "more after the document"},
      {"deep", std::string(10000, '['), "not valid JSON"},
      {"no format", "{}", "\"format\" is missing"},
      {"format number", "{\"format\": 1}", "\"format\" is not a text"},
      {"other format", with("tavctl-baseline", "tavctl-other"), "\"format\" is not"},
      {"future version", with("\"format_version\": 1", "\"format_version\": 2"), "format_version 2"},
      {"no items", with("\"items\"", "\"things\""), "\"items\" is missing"},
      {"items not a list", with("\"items\": [", "\"items\": 1, \"x\": ["), "\"items\" is not a list"},
      {"total negative", with("\"total\": 3", "\"total\": -1"), "\"total\" is out of range"},
      {"total too large", with("\"total\": 3", "\"total\": 4294967296"), "\"total\" is out of range"},
      {"total text", with("\"total\": 3", "\"total\": \"3\""), "\"total\" is not a whole number"},
      {"total fraction", with("\"total\": 3", "\"total\": 3.5"), "\"total\" is not a whole number"},
      {"end sum without prefix", with(kEndSum, std::string(40, '0')), "\"sum\" is not \"file:\""},
      {"item sum short", with("\"sum\": \"" + kSum + "\"", "\"sum\": \"abc\""), "items[0]: \"sum\" is not 40"},
      {"item sum upper", with("\"sum\": \"" + kSum + "\"", "\"sum\": \"" + std::string(40, 'A') + "\""),
       "items[0]: \"sum\" is not 40"},
      {"item not object", with("\"items\": [", "\"items\": [ 7,"), "items[0]: not an object"},
      {"item without path", with("\"path\": \"mem:\"", "\"where\": \"mem:\""), "items[0]: \"path\" is missing"},
      {"code item without size", with("\"size\": 123456", "\"bytes\": 123456"), "the code item has no \"size\""},
      {"code size negative", with("\"size\": 123456", "\"size\": -5"), "items[0]: \"size\" is out of range"},
      {"file item with size", with("\"path\": \"\"", "\"path\": \"\", \"size\": 1"), "only the code item"},
      {"nul in a text", with("/system/bin/a", "/system\\u0000/bin/a"), "holds a NUL character"},
  };
}

TEST(BaselineJson, RefusesMalformedDocumentsWithOneLine) {
  for (const bad_case_t &c : bad_cases()) {
    tavctl_baseline_t out;
    std::string error;
    EXPECT_EQ(tavctl_baseline_parse(c.text.data(), c.text.size(), &out, &error), -1) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    // The reason must stay on one line, because tavctl is expected to print it as a single line
    // after its prefix.
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name << ": " << error;
  }
}

TEST(BaselineJson, EveryCutOfAValidDocumentIsRefused) {
  const std::string text = tavctl_baseline_json(sample());
  // The last bytes are the closing brace and a line feed: only the line feed may go.
  for (size_t n = 0; n + 1 < text.size(); n++) {
    tavctl_baseline_t out;
    std::string error;
    // The rest of the valid document still lies behind the n bytes, so a parser that reads past
    // the given size would accept the cut. The last n is size - 2, which drops the closing brace
    // as well as the line feed.
    ASSERT_EQ(tavctl_baseline_parse(text.data(), n, &out, &error), -1) << "cut at " << n;
    EXPECT_FALSE(error.empty());
  }
}

// tavctl attest with a baseline file; its exit status and standard error.
int run_tavctl_attest(const std::string &baseline, std::string *err) {
  // A file instead of a pipe lets the parent wait first and read later; a child with much to say
  // cannot block on a full pipe.
  char path[] = "/tmp/tavctl-err-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, STDERR_FILENO);
    std::vector<const char *> argv;
    for (const char *const *w = kTavctlCommand; *w; w++) argv.push_back(*w);
    // A socket that does not exist: the baseline must be refused before any connection.
    for (const char *a : {"attest", "--socket", "/nonexistent/socket", "--baseline"}) argv.push_back(a);
    argv.push_back(baseline.c_str());
    argv.push_back(nullptr);
    execv(argv[0], const_cast<char *const *>(argv.data()));
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  err->clear();
  char buf[4096];
  // After fork both processes share one file offset, and the child's writes have moved it to the
  // end. Without the rewind the read would return nothing.
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) err->append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BaselineJson, TavctlEndsWithTheInputStatusAndOneLine) {
  char dir[] = "/tmp/tavctl-baseline-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/baseline.json";
  std::vector<bad_case_t> cases = bad_cases();
  // This case writes no file; the loop recognises it by its error text. It relies on the unlink
  // that ends each earlier round.
  cases.push_back({"not there", "", "No such file"});
  for (const bad_case_t &c : cases) {
    if (c.error != "No such file") {
      FILE *f = fopen(file.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fwrite(c.text.data(), 1, c.text.size(), f);
      fclose(f);
    }
    std::string err;
    EXPECT_EQ(run_tavctl_attest(file, &err), TAVCTL_EXIT_USAGE) << c.name << ": " << err;
    // rfind with position 0 tests only the start of the text, so this is a prefix check.
    EXPECT_EQ(err.rfind("tavctl: baseline " + file + ": ", 0), 0u) << c.name << ": " << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    // The first line feed is also the last character, which means exactly one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << c.name << ": " << err;
    // Also leaves the directory empty, which rmdir needs.
    unlink(file.c_str());
  }
  rmdir(dir);
}

}  // namespace
