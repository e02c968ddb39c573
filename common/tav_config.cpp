// The configuration file "etc/configure.ini" below the home directory: read once at
// start-up into the settings record, with every problem the reader finds named by its
// line; the record's text forms; and the copies of the settings the process reads.
#include <errno.h>
#include <ini.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "common.h"
#include "common_internal.h"
#include "tav_digests.h"
#include "tav_sign.h"
#include "tav_sign.h"

namespace {

constexpr char kConfigFile[] = "etc/configure.ini";
constexpr char kSystemHome[] = "/usr/";
constexpr char kDefaultData[] = "/data/tav/";
constexpr char kWhiteSpace[] = "\t\n\v\f\r ";
constexpr char kVersionScheme[] = "version://";
constexpr char kVersionDefault[] = "0.0.0";
constexpr char kIdScheme[] = "managedid://";
constexpr char kIdDefault[] = "0";
constexpr char kAnyUid[] = "any";

// A user id written as decimal digits, at most the largest uid; -1 for anything else.
int64_t parse_uid(const char *text) {
  if (!text || !*text) return -1;
  int64_t value = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    // (uid_t)-1 is no user: it means "unchanged" to the calls that take a uid.
    if (value >= static_cast<int64_t>(UINT32_MAX)) return -1;
  }
  return value;
}

void put(char *out, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void put(char *out, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(out, size, format, args);
  va_end(args);
}

// ---- Each key's value ------------------------------------------------------------------
// A check stores the setting its text gives in the record and returns true; or stores the
// setting's built-in value, writes why into why and returns false.
typedef bool (*value_check_t)(const char *text, tav_settings_t *s, char *why, size_t size);

// TAV_DEBUG, NUM_LOGS, LOG_FILE_SIZE and MAX_CONNECTIONS are converted in the manner of
// atoi (so "7days" gives 7); anything but a whole number is named all the same.
bool whole_number(const char *key, const char *text, int32_t *value, char *why, size_t size) {
  *value = tav_parse_decimal(text);
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '+' || *p == '-') ++p;
  bool digits = *p >= '0' && *p <= '9';
  while (*p >= '0' && *p <= '9') ++p;
  if (digits && *p == '\0') return true;
  put(why, size, "%s %s is not a whole number; %d is used", key, text, *value);
  return false;
}

bool check_debug(const char *text, tav_settings_t *s, char *why, size_t size) {
  return whole_number("TAV_DEBUG", text, &s->tav_debug, why, size);
}
bool check_num_logs(const char *text, tav_settings_t *s, char *why, size_t size) {
  return whole_number("NUM_LOGS", text, &s->num_logs, why, size);
}
bool check_log_file_size(const char *text, tav_settings_t *s, char *why, size_t size) {
  return whole_number("LOG_FILE_SIZE", text, &s->log_file_size, why, size);
}
bool check_max_connections(const char *text, tav_settings_t *s, char *why, size_t size) {
  return whole_number("MAX_CONNECTIONS", text, &s->max_connections, why, size);
}

// A directory text of the record: the value, or the default when it is empty; ending in "/".
bool check_data(const char *text, tav_settings_t *s, char *, size_t) {
  const char *dir = *text ? text : kDefaultData;
  const size_t len = strlen(dir);
  put(s->data_dir, sizeof s->data_dir, "%s%s", dir, dir[len - 1] == '/' ? "" : "/");
  return true;
}

bool check_protected_path(const char *text, tav_settings_t *s, char *, size_t) {
  put(s->scanner_custom_path, sizeof s->scanner_custom_path, "%s", text);
  return true;
}

bool check_sagent_path(const char *text, tav_settings_t *s, char *, size_t) {
  put(s->sagent_path, sizeof s->sagent_path, "%s", *text ? text : k_tav_config_defaults.sagent_path);
  return true;
}

// A decimal uid, "any" for every uid, and root when the value is empty or not a user id
// (a typo must not open the agent's messages to everyone).
bool check_sagent_uid(const char *text, tav_settings_t *s, char *why, size_t size) {
  s->sagent_uid = TAV_SAGENT_DEFAULT_UID;
  if (!*text) return true;
  if (strcmp(text, kAnyUid) == 0) {
    s->sagent_uid = TAV_SAGENT_ANY_UID;
    return true;
  }
  const int64_t uid = parse_uid(text);
  if (uid >= 0) {
    s->sagent_uid = uid;
    return true;
  }
  put(why, size, "SAGENT_UID %s is not a user id; uid %d is served", text, TAV_SAGENT_DEFAULT_UID);
  return false;
}

bool check_step_budget(const char *text, tav_settings_t *s, char *why, size_t size) {
  s->step_budget_ms = 0;
  int64_t value = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || (value = value * 10 + (*p - '0')) > TAV_STEP_BUDGET_MAX_MS) {
      put(why, size, "STEP_BUDGET_MS %s is not a number of milliseconds from 0 to %d; 0 is used", text,
          TAV_STEP_BUDGET_MAX_MS);
      return false;
    }
  }
  s->step_budget_ms = static_cast<int32_t>(value);
  return true;
}

bool check_sign(const char *text, tav_settings_t *s, char *why, size_t size) {
  s->sign = TAV_SIGN_NONE;
  if (tav_sign_from_text(text, &s->sign) == 0) return true;
  put(why, size, "SIGN %s is not none or ed25519; reports are not signed", text);
  return false;
}

bool check_digests(const char *text, tav_settings_t *s, char *why, size_t size) {
  s->digests = TAV_DIGESTS_DEFAULT;
  if (tav_digests_from_text(text, &s->digests) == 0) return true;
  put(why, size, "DIGESTS %s is not sha1 or sha1,sha256; sha1 is used", text);
  return false;
}

// A value locator's field: its value, or the default when it is empty or unresolved.
bool locate(const char *key, const char *text, const char *scheme, const char *def, char *out,
            size_t out_size, char *why, size_t size) {
  if (!*text) {
    put(out, out_size, "%s", def);
    return true;
  }
  const tav_locator_result_t result = tav_resolve_locator(text, scheme, def, out, out_size);
  if (result == TAV_LOCATOR_RESOLVED) return true;
  put(why, size, "%s %s %s; %s is used", key, text, tav_locator_result_str(result), def);
  return false;
}

bool check_version(const char *text, tav_settings_t *s, char *why, size_t size) {
  char *version = s->managed_version;
  const bool ok = locate("MANAGED_VERSION", text, kVersionScheme, kVersionDefault, version,
                         sizeof s->managed_version, why, size);
  trim(version, kWhiteSpace);
  if (!version[0]) put(version, sizeof s->managed_version, "%s", kVersionDefault);
  return ok;
}

// Ids are not trimmed.
bool check_id(const char *text, tav_settings_t *s, char *why, size_t size) {
  return locate("MANAGED_ID", text, kIdScheme, kIdDefault, s->managed_id, sizeof s->managed_id, why, size);
}

bool kept_only(const char *, tav_settings_t *, char *, size_t) { return true; }

// The check of each key of k_tav_config_keys, by field.
struct key_check_t {
  const char *tav_config_t::*field;
  value_check_t check;
};
const key_check_t kChecks[] = {
    {&tav_config_t::tav_data, check_data},
    {&tav_config_t::tav_profile, kept_only},
    {&tav_config_t::tav_debug, check_debug},
    {&tav_config_t::num_logs, check_num_logs},
    {&tav_config_t::log_file_size, check_log_file_size},
    {&tav_config_t::protected_path, check_protected_path},
    {&tav_config_t::managed_version, check_version},
    {&tav_config_t::managed_id, check_id},
    {&tav_config_t::test_environment, kept_only},
    {&tav_config_t::sagent_path, check_sagent_path},
    {&tav_config_t::sagent_uid, check_sagent_uid},
    {&tav_config_t::max_connections, check_max_connections},
    {&tav_config_t::step_budget_ms, check_step_budget},
    {&tav_config_t::digests, check_digests},
    {&tav_config_t::sign, check_sign},
};

value_check_t check_of(const char *tav_config_t::*field) {
  for (const key_check_t &c : kChecks)
    if (c.field == field) return c.check;
  return kept_only;
}

// ---- Reading ---------------------------------------------------------------------------

// One reading of the file: the texts of its pairs, where each line begins, and where each
// key was last given.
struct reading_t {
  FILE *file;
  tav_config_t config;
  tav_settings_t *out;
  // The file's line of each of the reader's calls (a line longer than the reader's buffer
  // takes several), and whether that line was too long for it.
  std::vector<int> call_line;
  std::vector<bool> call_long;
  int line;                // the file's line of the text the reader has in hand
  bool at_line_start;
  std::vector<int> key_line;  // per key of k_tav_config_keys; 0: not given
};

void add_problem(tav_settings_t *s, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
void add_problem(tav_settings_t *s, int line, const char *format, ...) {
  if (s->problem_count < TAV_CONFIG_PROBLEMS_MAX) {
    tav_config_problem_t *p = &s->problems[s->problem_count];
    p->line = line;
    va_list args;
    va_start(args, format);
    vsnprintf(p->text, sizeof p->text, format, args);
    va_end(args);
  }
  s->problem_count++;
}

char *read_line(char *str, int num, void *stream) {
  reading_t *r = static_cast<reading_t *>(stream);
  if (!fgets(str, num, r->file)) return nullptr;
  if (r->at_line_start) r->line++;
  const size_t len = strlen(str);
  const bool whole = len > 0 && str[len - 1] == '\n';
  if (!r->at_line_start) r->call_long.back() = true;
  r->call_line.push_back(r->line);
  r->call_long.push_back(!whole && !feof(r->file));
  r->at_line_start = whole;
  return str;
}

const tav_config_key_t *key_named(const char *section, const char *name, bool any_section) {
  for (size_t i = 0; i < k_tav_config_key_count; ++i) {
    const tav_config_key_t *key = &k_tav_config_keys[i];
    if (strcmp(name, key->name) == 0 && (any_section || strcmp(section, key->section) == 0)) return key;
  }
  return nullptr;
}

int reading_handler(void *user, const char *section, const char *name, const char *value) {
  reading_t *r = static_cast<reading_t *>(user);
  if (!section || !name || !value) return 1;
  const tav_config_key_t *key = key_named(section, name, false);
  if (!key) {
    const tav_config_key_t *elsewhere = key_named(section, name, true);
    if (elsewhere)
      add_problem(r->out, r->line, "%s belongs in [%s], not in [%s]; it is ignored", name, elsewhere->section,
                  section);
    else
      add_problem(r->out, r->line, "unknown key %s in [%s]; it is ignored", name, section);
    return 1;
  }
  r->key_line[static_cast<size_t>(key - k_tav_config_keys)] = r->line;
  return tav_config_handler(&r->config, section, name, value);
}

void release_config(tav_config_t *config) {
  for (size_t i = 0; i < k_tav_config_key_count; ++i) {
    const char *tav_config_t::*field = k_tav_config_keys[i].field;
    if (config->*field != k_tav_config_defaults.*field) free(const_cast<char *>(config->*field));
  }
}

// Every setting from the record's texts (the built-in ones when the file is unread).
void settle(const tav_config_t *config, const int *key_line, tav_settings_t *s) {
  for (size_t i = 0; i < k_tav_config_key_count; ++i) {
    const tav_config_key_t &key = k_tav_config_keys[i];
    const char *text = config->*key.field ? config->*key.field : "";
    char why[TAV_CONFIG_PROBLEM_SIZE];
    if (!check_of(key.field)(text, s, why, sizeof why)) add_problem(s, key_line ? key_line[i] : 0, "%s", why);
  }
}

}  // namespace

int tav_config_handler(void *user, const char *section, const char *name, const char *value) {
  tav_config_t *config = static_cast<tav_config_t *>(user);
  if (!config || !section || !name || !value) return 1;
  for (size_t i = 0; i < k_tav_config_key_count; ++i) {
    const tav_config_key_t *key = &k_tav_config_keys[i];
    if (strcmp(section, key->section) != 0 || strcmp(name, key->name) != 0) continue;
    char *copy = strdup(value);
    if (!copy) return 1;
    // A key given twice (or continued on a further line) keeps the last value; the copy
    // it replaces is released unless it is the built-in default.
    const char *old = config->*key->field;
    if (old != k_tav_config_defaults.*key->field) free(const_cast<char *>(old));
    config->*key->field = copy;
    return 1;
  }
  return 1;
}

void tav_settings_path(const char *home, char *out, size_t size) {
  // The home of /usr/sbin/tavd, where a distribution's package puts the daemon, keeps its
  // configuration in the system's configuration directory.
  if (home && strcmp(home, kSystemHome) == 0) {
    snprintf(out, size, "%s", TAV_SYSTEM_CONFIG_FILE);
    return;
  }
  snprintf(out, size, "%s%s", home ? home : "", kConfigFile);
}

void tav_settings_default(tav_settings_t *out) {
  memset(out, 0, sizeof *out);
  settle(&k_tav_config_defaults, nullptr, out);
  // Without a readable file the logger keeps its built-in behaviour: logging on.
  out->tav_debug = out->num_logs = out->log_file_size = -1;
}

int tav_settings_read(const char *path, tav_settings_t *out) {
  tav_settings_default(out);
  put(out->config_path, sizeof out->config_path, "%s", path ? path : "");

  reading_t r;
  r.file = path ? fopen(path, "re") : nullptr;
  if (!r.file) {
    add_problem(out, 0, "cannot be read (%s); every setting is its built-in value", strerror(errno));
    return -1;
  }
  r.config = k_tav_config_defaults;
  r.out = out;
  r.line = 0;
  r.at_line_start = true;
  r.key_line.assign(k_tav_config_key_count, 0);
  const int result = ini_parse_stream(read_line, &r, reading_handler, &r);
  fclose(r.file);

  if (result == 0) {
    out->config_read = true;
    settle(&r.config, r.key_line.data(), out);
  } else {
    // inih counts its calls of the reader; the file's line is the one of that call.
    const size_t call = result > 0 ? static_cast<size_t>(result - 1) : 0;
    const int line = call < r.call_line.size() ? r.call_line[call] : result;
    const bool too_long = call < r.call_long.size() && r.call_long[call];
    add_problem(out, line, "%s; the whole file is ignored and every setting is its built-in value",
                too_long ? "the line is longer than the reader takes"
                         : "the line is no section, comment or key = value pair");
  }
  release_config(&r.config);
  return out->problem_count == 0 ? 0 : -1;
}

namespace {

// SAGENT_UID as the file writes it.
const char *uid_text(const tav_settings_t *s, char *out, size_t size) {
  if (s->sagent_uid == TAV_SAGENT_ANY_UID) return kAnyUid;
  put(out, size, "%lld", static_cast<long long>(s->sagent_uid));
  return out;
}

// Each problem of s as one line, "<file>:<line>: <problem>" ("<file>: <problem>" for the
// file's own), then a count of those not kept; handed to emit in order.
template <typename Emit>
void each_problem_line(const tav_settings_t *s, Emit emit) {
  char line[TAV_PATH_SIZE + TAV_CONFIG_PROBLEM_SIZE + 16];
  for (size_t i = 0; i < s->problem_count && i < TAV_CONFIG_PROBLEMS_MAX; ++i) {
    const tav_config_problem_t &p = s->problems[i];
    if (p.line > 0)
      put(line, sizeof line, "%s:%d: %s", s->config_path, p.line, p.text);
    else
      put(line, sizeof line, "%s: %s", s->config_path, p.text);
    emit(line);
  }
  if (s->problem_count > TAV_CONFIG_PROBLEMS_MAX) {
    put(line, sizeof line, "%s: %zu more problems", s->config_path, s->problem_count - TAV_CONFIG_PROBLEMS_MAX);
    emit(line);
  }
}

}  // namespace

void tav_settings_print(const tav_settings_t *s, FILE *out) {
  char uid[24];
  fprintf(out, "; settings from %s%s\n", s->config_path,
          s->config_read ? "" : " (not read: every setting is its built-in value)");
  fprintf(out, "[system]\nTAV_DATA = %s\nTAV_DEBUG = %d\nNUM_LOGS = %d\nLOG_FILE_SIZE = %d\n", s->data_dir,
          s->tav_debug, s->num_logs, s->log_file_size);
  fprintf(out, "SAGENT_PATH = %s\nSAGENT_UID = %s\nMAX_CONNECTIONS = %d\n", s->sagent_path,
          uid_text(s, uid, sizeof uid), s->max_connections);
  fprintf(out, "[attestation]\nPROTECTED_PATH = %s\nSTEP_BUDGET_MS = %d\nDIGESTS = %s\nSIGN = %s\n",
          s->scanner_custom_path, s->step_budget_ms, tav_digests_text(s->digests), tav_sign_text(s->sign));
  fprintf(out, "[device]\nMANAGED_VERSION = %s\nMANAGED_ID = %s\n", s->managed_version, s->managed_id);
  tav_settings_print_problems(s, out);
}

void tav_settings_print_problems(const tav_settings_t *s, FILE *out) {
  each_problem_line(s, [out](const char *line) { fprintf(out, "%s\n", line); });
}

void tav_settings_summary(const tav_settings_t *s, char *out, size_t size) {
  char uid[24];
  put(out, size,
      "settings from %s%s: TAV_DATA=%s TAV_DEBUG=%d NUM_LOGS=%d LOG_FILE_SIZE=%d SAGENT_PATH=%s SAGENT_UID=%s "
      "MAX_CONNECTIONS=%d PROTECTED_PATH=%s STEP_BUDGET_MS=%d DIGESTS=%s SIGN=%s MANAGED_VERSION=%s MANAGED_ID=%s",
      s->config_path, s->config_read ? "" : " (not read)", s->data_dir, s->tav_debug, s->num_logs,
      s->log_file_size, s->sagent_path, uid_text(s, uid, sizeof uid), s->max_connections, s->scanner_custom_path,
      s->step_budget_ms, tav_digests_text(s->digests), tav_sign_text(s->sign), s->managed_version, s->managed_id);
}

void tav_settings_log(const tav_settings_t *s) {
  each_problem_line(s, [](const char *line) { tav_log_at(TAV_LOG_WARNING, "configuration %s", line); });
  char summary[2 * TAV_PATH_SIZE];
  tav_settings_summary(s, summary, sizeof summary);
  tav_log_at(TAV_LOG_NOTICE, "%s", summary);
}

void tav_settings_apply(const tav_settings_t *s) {
  snprintf(g_tav_data, sizeof g_tav_data, "%s", s->data_dir);
  // The logger's own settings stay its process-wide state, read on every line.
  g_tav_debug = s->tav_debug;
  g_num_logs = s->num_logs;
  g_log_file_size = s->log_file_size;
}

int32_t tav_parse_decimal(const char *text) {
  if (!text) return 0;
  long long value = strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}
