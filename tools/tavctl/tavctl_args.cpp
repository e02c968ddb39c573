// Parsing of tavctl's command line: one command word and a few options, in any order.
#include "tavctl_args.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "tav_digests.h"
#include "tavctl_seal.h"

namespace {

// Fills a tavctl_options_t from argv in one pass and, once all arguments are known, checks that
// the options fit the command. tavctl_parse_args looks up bare words in kCommands, hands options
// with free text to text_option, and reads the other valued options through option_value with
// checks of their own. The same table feeds tavctl_usage, so a row added to it is both accepted as
// a command and described in the help. Nothing is printed here: a failure is -1 with a reason in
// error, and help and version are only flags for the caller.
struct command_name_t {
  const char *word;
  tavctl_command_t command;
  const char *synopsis;  // after "tavctl "
  const char *what;      // what the command does, one or more lines
};

// The order of the rows is the order of the usage text. Each description ends with its own newline
// because tavctl_usage adds none after it, while a synopsis must have none, since there one is
// added.
const command_name_t kCommands[] = {
    {"devinfo", TAVCTL_DEVINFO, "[--json] [--socket PATH] [--timeout SECONDS] devinfo",
     "  print the device-information text\n"},
    {"attest", TAVCTL_ATTEST, "[--json] [--socket PATH] [--timeout SECONDS] [--cmd N] attest [--baseline FILE]",
     "  run an attest job and print every report until its end; it succeeds only when every item\n"
     "  its end report counts has arrived; with --baseline, check them against it\n"},
    {"measure", TAVCTL_MEASURE, "[--json] [--socket PATH] [--timeout SECONDS] [--cmd N] measure [--root DIR [--tavd PATH]]",
     "  run a measure job and print its result and end; with --root, check the result against\n"
     "  the image DIR\n"},
    {"watch", TAVCTL_WATCH, "[--json] [--socket PATH] watch", "  print every report until interrupted\n"},
    {"baseline", TAVCTL_BASELINE, "baseline --root DIR [--tavd PATH] [--out FILE] [--digests sha1|sha1,sha256]",
     "  work out, offline, what a daemon on the image DIR reports, as one JSON document\n"},
    {"key", TAVCTL_KEY, "[--socket PATH] key [--data DIR]",
     "  print the daemon's public signing key, for enrolment (devinfo, attest and measure check\n"
     "  their evidence against it with --key KEY)\n"},
    {"cancel", TAVCTL_CANCEL, "[--socket PATH] [--timeout SECONDS] [--cmd N] cancel",
     "  end the job the daemon has (only job N with --cmd N), whoever started it\n"},
    {"help", TAVCTL_HELP, "help [COMMAND]", "  print the usage of every command, or of one\n"},
};

// The match is exact, so "att" or "Attest" finds nothing. The result points into the static table
// and stays valid for the whole run.
const command_name_t *find_command(const char *word) {
  for (const command_name_t &c : kCommands)
    if (strcmp(word, c.word) == 0) return &c;
  return nullptr;
}

// A whole decimal number within [min, max].
bool parse_number(const char *text, unsigned long long min, unsigned long long max, unsigned long long *out) {
  // strtoull itself would skip leading blanks and take a sign, turning "-1" into the largest
  // value; requiring a digit first rules out both, and the empty string too.
  if (!text || *text < '0' || *text > '9') return false;
  // strtoull sets errno on overflow but does not clear it on success, so an old value would make a
  // good number fail. 18446744073709551616, one above the 64-bit maximum, is refused through
  // errno; its clamped result would otherwise pass the limit of --cmd.
  errno = 0;
  char *end = nullptr;
  const unsigned long long v = strtoull(text, &end, 10);
  // The check of *end refuses trailing text such as "12s". *out is written only after every check
  // has passed.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// The value of an option given as "--name VALUE" or "--name=VALUE".
const char *option_value(const char *arg, const char *name, int argc, char **argv, int *i) {
  // Null means that arg is another option; an empty string means that it is this one but without a
  // value. Callers must keep the two apart, because only the second is an error. The result points
  // into argv or at a literal, so there is nothing to free.
  const size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0) return nullptr;
  if (arg[n] == '=') return arg + n + 1;
  // The name must end here, so that "--rootfs" is not taken for "--root" with something after it.
  if (arg[n] != '\0') return nullptr;
  // Taking the next argument moves the caller's index, so the main loop does not read the value
  // again as a command. With "--root" as the last argument nothing is left to take and the result
  // is "".
  return *i + 1 < argc ? argv[++*i] : "";
}

// "--name" with a non-empty value into *out; false with the reason in error.
bool text_option(const char *arg, const char *name, const char *what, int argc, char **argv, int *i,
                 std::string *out, bool *matched, std::string *error) {
  // The return value and matched answer different questions: true with matched false means "not
  // this option, try the next", and false means that the option was found but had no value. An
  // option given twice keeps its later value.
  const char *value = option_value(arg, name, argc, argv, i);
  *matched = value != nullptr;
  if (!value) return true;
  if (!*value) {
    *error = std::string(name) + " needs " + what;
    return false;
  }
  *out = value;
  return true;
}

// Which options go with which command.
bool check_combination(const tavctl_options_t *o, std::string *error) {
  // Runs after the loop because options may stand before the command. An empty string serves as
  // "not given", which holds because text_option refuses empty values. The first broken rule is
  // the one reported, so the order of the tests decides the message.
  const bool baseline = o->command == TAVCTL_BASELINE;
  if (baseline && o->root.empty()) {
    *error = "baseline needs --root DIR";
    return false;
  }
  if (!o->root.empty() && !baseline && o->command != TAVCTL_MEASURE) {
    *error = "--root goes with baseline or measure";
    return false;
  }
  // Past the previous test a root means baseline or measure, so asking for a root here also limits
  // --tavd to those two commands.
  if (!o->tavd.empty() && o->root.empty()) {
    *error = "--tavd goes with --root";
    return false;
  }
  if (!o->out.empty() && !baseline) {
    *error = "--out goes with baseline";
    return false;
  }
  if (!o->baseline_path.empty() && o->command != TAVCTL_ATTEST) {
    *error = "--baseline goes with attest";
    return false;
  }
  // digests starts with a default, so its value cannot show whether the user gave the option; the
  // separate flag can.
  if (o->digests_given && !baseline) {
    *error = "--digests goes with baseline";
    return false;
  }
  // A baseline path has already been tied to attest above, so the command need not be tested again
  // here or for --summary.
  if (o->allow_sha1_only && o->baseline_path.empty()) {
    *error = "--allow-sha1-only goes with attest --baseline";
    return false;
  }
  if (o->summary && o->baseline_path.empty() && !(o->command == TAVCTL_MEASURE && !o->root.empty())) {
    *error = "--summary goes with attest --baseline or measure --root";
    return false;
  }
  if (!o->key.empty() && o->command != TAVCTL_ATTEST && o->command != TAVCTL_MEASURE &&
      o->command != TAVCTL_DEVINFO) {
    *error = "--key goes with devinfo, attest or measure";
    return false;
  }
  if (!o->data_dir.empty() && o->command != TAVCTL_KEY) {
    *error = "--data goes with key";
    return false;
  }
  return true;
}

}  // namespace

// TAVCTL_NO_COMMAND as the topic selects every command. The synopses come first as one block and
// the descriptions follow; the options and exit statuses are added whatever the topic.
std::string tavctl_usage(tavctl_command_t topic) {
  std::string text;
  for (const command_name_t &c : kCommands) {
    if (topic != TAVCTL_NO_COMMAND && topic != c.command) continue;
    // The empty text, not the first row, decides who gets "usage: ", so a single topic further
    // down the table gets it too. The seven blanks match its width and keep the lines aligned.
    text += std::string(text.empty() ? "usage: " : "       ") + "tavctl " + c.synopsis + "\n";
  }
  for (const command_name_t &c : kCommands) {
    if (topic == TAVCTL_NO_COMMAND || topic == c.command) text += std::string(c.word) + "\n" + c.what;
  }
  // The TAVCTL_ macros are joined to the text at compile time, so they must be string literals,
  // not variables.
  text +=
      "options (before or after the command; -- ends them):\n"
      "  --root DIR         the device image: baseline reads it; measure checks the result against it\n"
      "  --tavd PATH        the daemon binary whose code is expected (default DIR" TAVCTL_IMAGE_TAVD_PATH ")\n"
      "  --out FILE         baseline writes to FILE instead of the standard output\n"
      "  --digests LIST     the digests baseline records: sha1 (default) or sha1,sha256\n"
      "  --baseline FILE    attest checks the reports against this baseline and prints a verdict\n"
      "  --allow-sha1-only  with --baseline: a device that reports no SHA-256 is compared on SHA-1\n"
      "                     alone (otherwise that is a finding when the baseline holds SHA-256)\n"
      "  --summary          print the verdict's counts and answer alone, not the reports\n"
      "  --hex standard     print every SHA-1 also in standard hex, as sha1sum prints it (the\n"
      "                     protocol's digits trade 5 and 6); --hex protocol: the default\n"
      "  --json             one JSON object per report instead of aligned text\n"
      "  --socket PATH      the daemon's socket (default " TAVCTL_DEFAULT_SOCKET ")\n"
      "  --timeout SECONDS  give up when the job shows no sign of life for this long (default 120;\n"
      "                     not for watch): its reports, or the daemon's word that it still runs\n"
      "  --cmd N            the command's identity (time_ms) instead of the current time\n"
      "  --key KEY          check the signed evidence against the enrolled key (ed25519:<64 hex\n"
      "                     digits>, or a file that holds it) and print a verdict: attest and\n"
      "                     measure their job, devinfo the next info cycle (within 10 minutes)\n"
      "  --data DIR         key reads DIR/" TAVCTL_KEY_FILE " (as root on the device) instead of\n"
      "                     waiting for the daemon's next device report\n"
      "  -h, --help         this text (tavctl COMMAND --help: the command's own)\n"
      "  --version          the version of tavctl\n"
      "On a terminal attest and measure show their progress on standard error (not with --json).\n"
      "Interrupted (SIGINT, SIGTERM), attest and measure cancel their own job, then exit 130.\n"
      "exit status: 0 done (and matching), 1 failed, 2 usage or unreadable input, 3 no socket or\n"
      "  the daemon did not start, 4 closed early, 5 no sign of life, 32 another session of the\n"
      "  agent took over, 33 refused as not the configured security agent, 34 items of the job\n"
      "  missing, 35 blocked by another job, 36 the job was cancelled, 130 interrupted; the\n"
      "  device differs from the baseline or image: 8 plus 1 items added, 2 items missing, 4 items\n"
      "  changed (or the order, the end sum); 16 added: the evidence failed its check against --key\n"
      TAVCTL_ESCAPE_NOTE;
  return text;
}

std::string tavctl_version_text(void) { return std::string("tavctl ") + TAVCTL_VERSION + "\n"; }

// Returns 0 when the options can be used, or -1 with the reason in error; after -1 the options may
// be partly filled. Starting values are set first, so an object from an earlier parse can be
// passed in again.
int tavctl_parse_args(int argc, char **argv, tavctl_options_t *out, std::string *error) {
  out->style = TAVCTL_TEXT;
  out->socket_path = TAVCTL_DEFAULT_SOCKET;
  out->timeout_sec = TAVCTL_DEFAULT_TIMEOUT_SEC;
  out->cmd_given = false;
  out->cmd_id = 0;
  out->help = false;
  out->help_topic = TAVCTL_NO_COMMAND;
  out->version = false;
  out->command = TAVCTL_NO_COMMAND;
  out->root.clear();
  out->tavd.clear();
  out->out.clear();
  out->baseline_path.clear();
  out->digests_given = false;
  out->digests = TAV_DIGESTS_DEFAULT;
  out->allow_sha1_only = false;
  out->summary = false;
  out->standard_hex = false;
  out->key.clear();
  out->data_dir.clear();
  out->seal = nullptr;
  bool have_command = false;
  bool options_ended = false;

  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    const char *value = nullptr;
    unsigned long long number = 0;
    bool matched = false;
    // Only the first "--" is a separator. After it every argument is read as a command word, so
    // "-- --json" ends as an unknown command.
    if (!options_ended && strcmp(arg, "--") == 0) {
      options_ended = true;
      continue;
    }
    if (options_ended || arg[0] != '-') {
      const command_name_t *found = find_command(arg);
      // Comes before the test for a second command, which would refuse "help attest". It applies
      // once: in "help attest watch" the topic is already set and the third word is an error. An
      // unknown word after help falls through to the unknown command message.
      if (have_command && out->command == TAVCTL_HELP && out->help_topic == TAVCTL_NO_COMMAND && found) {
        out->help_topic = found->command;  // tavctl help COMMAND
        continue;
      }
      if (!found) {
        *error = std::string("unknown command ") + arg;
        return -1;
      }
      if (have_command) {
        *error = "only one command at a time";
        return -1;
      }
      out->command = found->command;
      have_command = true;
      continue;
    }
    if (!text_option(arg, "--root", "a directory", argc, argv, &i, &out->root, &matched, error)) return -1;
    // Each call overwrites matched, so the guard is needed: without it the next option's miss
    // would erase this hit, and a valid "--root /img" would end as an unknown option.
    if (!matched && !text_option(arg, "--tavd", "a path", argc, argv, &i, &out->tavd, &matched, error))
      return -1;
    if (!matched && !text_option(arg, "--out", "a file", argc, argv, &i, &out->out, &matched, error)) return -1;
    if (!matched &&
        !text_option(arg, "--baseline", "a file", argc, argv, &i, &out->baseline_path, &matched, error))
      return -1;
    if (!matched && !text_option(arg, "--key", "a key", argc, argv, &i, &out->key, &matched, error)) return -1;
    if (!matched && !text_option(arg, "--data", "a directory", argc, argv, &i, &out->data_dir, &matched, error))
      return -1;
    if (matched) {
      continue;
    } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
      // tavctl COMMAND --help: the command's own usage.
      out->help = true;
      // Only a command already seen becomes the topic: "attest --help" shows attest alone, "--help
      // attest" shows everything. After the word help, a topic it has set is left as it is.
      if (have_command && out->command != TAVCTL_HELP) out->help_topic = out->command;
      // Help and version end the parse at once, so the rest of the line is not read and no command
      // or --root is required: "baseline --help" succeeds.
      return 0;
    } else if (strcmp(arg, "--version") == 0) {
      out->version = true;
      return 0;
    } else if (strcmp(arg, "--json") == 0) {
      out->style = TAVCTL_JSON;
    } else if (strcmp(arg, "--allow-sha1-only") == 0) {
      out->allow_sha1_only = true;
    } else if (strcmp(arg, "--summary") == 0) {
      out->summary = true;
    } else if ((value = option_value(arg, "--hex", argc, argv, &i))) {
      // A missing value arrives as "", which equals neither word, so this one test covers it as
      // well.
      if (strcmp(value, "standard") != 0 && strcmp(value, "protocol") != 0) {
        *error = "--hex needs standard or protocol";
        return -1;
      }
      out->standard_hex = strcmp(value, "standard") == 0;
    } else if ((value = option_value(arg, "--socket", argc, argv, &i))) {
      if (!*value) {
        *error = "--socket needs a path";
        return -1;
      }
      out->socket_path = value;
    } else if ((value = option_value(arg, "--timeout", argc, argv, &i))) {
      if (!parse_number(value, 1, 86400, &number)) {
        *error = "--timeout needs a number of seconds from 1 to 86400";
        return -1;
      }
      // The upper limit of 86400 fits in a long even where that has 32 bits, so the cast loses
      // nothing.
      out->timeout_sec = static_cast<long>(number);
    } else if ((value = option_value(arg, "--digests", argc, argv, &i))) {
      // The empty value is caught here before tav_digests_from_text sees it, and digests_given is
      // set only once the list has been accepted.
      if (!*value || tav_digests_from_text(value, &out->digests) != 0) {
        *error = "--digests needs sha1 or sha1,sha256";
        return -1;
      }
      out->digests_given = true;
    } else if ((value = option_value(arg, "--cmd", argc, argv, &i))) {
      if (!parse_number(value, 0, UINT64_MAX, &number)) {
        *error = "--cmd needs a whole number";
        return -1;
      }
      // Zero is a valid N, so a flag and not the number tells the caller whether to use it.
      out->cmd_given = true;
      out->cmd_id = number;
    } else {
      *error = std::string("unknown option ") + arg;
      return -1;
    }
  }
  if (!have_command) {
    *error = "no command given";
    return -1;
  }
  // Help returns before the combination check, so leftover options beside it are not refused.
  if (out->command == TAVCTL_HELP) {
    out->help = true;
    return 0;
  }
  return check_combination(out, error) ? 0 : -1;
}
