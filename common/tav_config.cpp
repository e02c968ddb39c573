// The configuration file "etc/configure.ini" below the home directory, read once at
// start-up into the configuration record, and the settings derived from it.
#include <ini.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common.h"
#include "common_internal.h"
#include "tav_digests.h"

namespace {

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

// The agent's uid from SAGENT_UID: a decimal uid, "any" for every uid, and root when the
// value is empty or not a user id (a typo must not open the agent's messages to everyone).
int64_t agent_uid(const char *text) {
  if (!text || !*text) return TAV_SAGENT_DEFAULT_UID;
  if (strcmp(text, kAnyUid) == 0) return TAV_SAGENT_ANY_UID;
  const int64_t uid = parse_uid(text);
  if (uid >= 0) return uid;
  tav_log_to_file("SAGENT_UID %s is not a user id; uid %d is served", text, TAV_SAGENT_DEFAULT_UID);
  return TAV_SAGENT_DEFAULT_UID;
}

// A configured value, or the default when the file gave an empty one.
char *heap_copy_or(const char *value, const char *def) {
  return strdup(value && *value ? value : def);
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

bool parse_tav_configure(void) {
  g_config_parsed = false;
  char *home = get_tav_home();
  if (!home) return false;
  char path[TAV_PATH_SIZE];
  const bool fits = tav_config_path(home, path, sizeof path);
  free(home);
  if (!fits) return false;
  tav_log_to_file("tav_ini_path: %s", path);
  // One bad line makes the whole file count as unread, although the pairs of its good
  // lines have been stored by then.
  g_config_parsed = ini_parse(path, tav_config_handler, &g_tav_config) == 0;
  return g_config_parsed;
}

int32_t tav_parse_step_budget(const char *text) {
  if (!text || !*text) return 0;
  int64_t value = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || (value = value * 10 + (*p - '0')) > TAV_STEP_BUDGET_MAX_MS) {
      tav_log_to_file("STEP_BUDGET_MS %s is not a number of milliseconds from 0 to %d; 0 is used", text,
                      TAV_STEP_BUDGET_MAX_MS);
      return 0;
    }
  }
  return static_cast<int32_t>(value);
}

int32_t tav_parse_decimal(const char *text) {
  if (!text) return 0;
  long long value = strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t init_tav_configuration(void) {
  char *home = get_tav_home();
  snprintf(g_tav_home, sizeof g_tav_home, "%s", home ? home : "");
  free(home);
  tav_log_to_file("g_tav_home: %s", g_tav_home);

  if (!parse_tav_configure()) {
    tav_log_to_file("parse_tav_configure error.");
    return -1;
  }

  char *data = get_tav_data();
  snprintf(g_tav_data, sizeof g_tav_data, "%s", data ? data : "");
  free(data);
  tav_log_to_file("g_tav_data: %s", g_tav_data);

  if (!g_scanner_custom_path[0] && g_tav_config.protected_path) {
    g_scanner_custom_path = g_tav_config.protected_path;
  }
  tav_log_to_file("g_scanner_custom_path: %s", g_scanner_custom_path);

  if (g_sagent_path == g_default_sagent_path) {
    char *path = heap_copy_or(g_tav_config.sagent_path, g_default_sagent_path);
    if (path) g_sagent_path = path;
  }
  tav_log_to_file("g_sagent_path: %s", g_sagent_path);

  g_sagent_uid = agent_uid(g_tav_config.sagent_uid);
  if (g_max_connections == -1) g_max_connections = tav_parse_decimal(g_tav_config.max_connections);
  tav_log_to_file("g_sagent_uid: %lld, g_max_connections: %d", static_cast<long long>(g_sagent_uid),
                  g_max_connections);
  if (g_step_budget_ms == -1) g_step_budget_ms = tav_parse_step_budget(g_tav_config.step_budget_ms);
  tav_log_to_file("g_step_budget_ms: %d", g_step_budget_ms);
  if (g_attest_digests == -1) g_attest_digests = tav_parse_digests(g_tav_config.digests);
  tav_log_to_file("g_attest_digests: %s", tav_digests_text(g_attest_digests));

  if (!g_managed_version) {
    char version[TAV_LOCATOR_VALUE_SIZE] = {0};
    const char *field = g_tav_config.managed_version;
    if (field && *field) {
      tav_resolve_locator(field, kVersionScheme, kVersionDefault, version, sizeof version);
      trim(version, kWhiteSpace);
    }
    if (!version[0]) snprintf(version, sizeof version, "%s", kVersionDefault);
    g_managed_version = strdup(version);
    tav_log_to_file("g_managed_version: %s", version);
  }

  if (!g_managed_id[0]) {
    const char *field = g_tav_config.managed_id;
    if (field && *field) {
      tav_resolve_locator(field, kIdScheme, kIdDefault, g_managed_id, sizeof g_managed_id);
    }
    if (!g_managed_id[0]) snprintf(g_managed_id, sizeof g_managed_id, "%s", kIdDefault);
    tav_log_to_file("g_managed_id: %s", g_managed_id);
  }

  if (g_tav_debug == -1 || g_num_logs == -1 || g_log_file_size == -1) {
    g_tav_debug = tav_parse_decimal(g_tav_config.tav_debug);
    g_num_logs = tav_parse_decimal(g_tav_config.num_logs);
    g_log_file_size = tav_parse_decimal(g_tav_config.log_file_size);
  }
  tav_log_to_file("g_tav_debug: %d, g_num_logs: %d, g_log_file_size: %d", g_tav_debug,
                  g_num_logs, g_log_file_size);
  return 0;
}
