// Reads arbitrary configuration files and resolves arbitrary value-locator fields. The
// input is the INI text, then a NUL byte, then the content of a text file for the
// locator; every "@" of the INI text stands for that file's path. Each line of the INI
// text is also resolved as a locator field of both schemes on its own. Any crash,
// out-of-bounds access, leak or runaway allocation (a regular expression the compiler
// can't afford) is a finding, and so is a resolved value longer than 255 bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common.h"
#include "common_internal.h"

namespace {

// Lines of one input resolved on their own; enough for what a config file holds.
constexpr int kMaxLocatorLines = 32;

std::string g_root;

void remove_root() {
  if (g_root.empty()) return;
  std::string cmd = "rm -rf '" + g_root + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_root.c_str());
}

bool make_root() {
  char root[] = "/tmp/fuzz-config-XXXXXX";
  if (!mkdtemp(root)) return false;
  g_root = root;
  atexit(remove_root);
  return mkdir((g_root + "/home").c_str(), 0700) == 0 && mkdir((g_root + "/home/etc").c_str(), 0700) == 0;
}

void write_whole(const std::string &path, const char *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

void check_value(const char *value, size_t room) {
  const size_t len = strnlen(value, room);
  if (len == room || len > TAV_LOCATOR_VALUE_SIZE - 1) abort();
}

// Resolves one field with both schemes, into a full and into a small buffer.
void resolve(const std::string &field) {
  char out[TAV_LOCATOR_VALUE_SIZE];
  tav_resolve_locator(field.c_str(), "version://", "0.0.0", out, sizeof out);
  check_value(out, sizeof out);
  if (!out[0]) abort();  // empty results take the default
  tav_resolve_locator(field.c_str(), "managedid://", "0", out, sizeof out);
  check_value(out, sizeof out);
  char small[8];
  tav_resolve_locator(field.c_str(), "version://", "0.0.0", small, sizeof small);
  check_value(small, sizeof small);
  (void)tav_regex_refusal(field.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = make_root();
  if (!ready) abort();
  const char *text = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(text, '\0', size));
  const size_t ini_size = nul ? static_cast<size_t>(nul - text) : size;
  const std::string text_file = g_root + "/text";
  write_whole(text_file, nul ? nul + 1 : "", nul ? size - ini_size - 1 : 0);

  std::string ini(text, ini_size);
  for (size_t at = ini.find('@'); at != std::string::npos; at = ini.find('@', at + text_file.size())) {
    ini.replace(at, 1, text_file);
  }
  write_whole(g_root + "/home/etc/configure.ini", ini.data(), ini.size());

  // One start-up's worth of configuration, from the initial values; logging stays off
  // because no log directory is known. The check's text and the log's summary are made
  // too, into nothing.
  tav_common_reset_for_tests();
  snprintf(g_tav_home, sizeof g_tav_home, "%s/home/", g_root.c_str());
  static tav_settings_t settings;
  char path[TAV_PATH_SIZE];
  tav_settings_path(g_tav_home, path, sizeof path);
  tav_settings_read(path, &settings);
  if (settings.problem_count > 0 && settings.problems[0].text[TAV_CONFIG_PROBLEM_SIZE - 1] != '\0') abort();
  check_value(settings.managed_version, sizeof settings.managed_version);
  check_value(settings.managed_id, sizeof settings.managed_id);
  static FILE *null_out = fopen("/dev/null", "w");
  tav_settings_print(&settings, null_out);
  tav_settings_apply(&settings);
  tav_settings_log(&settings);
  init_tav_pathes();
  tav_common_reset_for_tests();

  size_t start = 0;
  for (int line = 0; line < kMaxLocatorLines && start <= ini.size(); ++line) {
    size_t end = ini.find('\n', start);
    if (end == std::string::npos) end = ini.size();
    resolve(ini.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
