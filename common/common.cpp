// The process-wide settings and directory texts of the common layer, with the values the
// process starts with, and the reset that tests use to get them back.
#include <stdlib.h>
#include <string.h>

#include "common.h"
#include "common_internal.h"

// Defines the storage behind the process-wide variables that common.h declares, plus two constant
// tables that describe the configuration: one gives each field its default text, the other ties a
// section and key to its field. The directory buffers start zeroed, hence as empty texts, and an
// empty g_data_log_dir makes tav_log_wanted false whatever g_tav_debug holds.
char g_tav_home[TAV_PATH_SIZE];
char g_tav_data[TAV_PATH_SIZE];
char g_data_dot_install_dir[TAV_PATH_SIZE];
char g_data_tmp_dir[TAV_PATH_SIZE];
char g_data_log_dir[TAV_PATH_SIZE];
char g_data_install_id_file[TAV_PATH_SIZE];

// Values are matched to fields by position, so their order must be that of tav_config_t. Every
// field is a const char *, so two swapped entries would still compile.
const tav_config_t k_tav_config_defaults = {
    "/data/tav/",              // tav_data
    "linux",                   // tav_profile
    "0",                       // tav_debug
    "3",                       // num_logs
    "10240",                   // log_file_size
    "",                        // protected_path
    "version://string:0.0.0",  // managed_version
    "",                        // managed_id
    "release",                 // test_environment
    "/system/bin/sagent",      // sagent_path
    "0",                       // sagent_uid: root (TAV_SAGENT_DEFAULT_UID)
    "32",                      // max_connections
    "0",                       // step_budget_ms
    "sha1",                    // digests
    "none",                    // sign
};

// The member pointer lets code reach a row's field as config.*member, without a branch per key.
const tav_config_key_t k_tav_config_keys[] = {
    {"system", "TAV_DATA", &tav_config_t::tav_data},
    {"system", "TAV_PROFILE", &tav_config_t::tav_profile},
    {"system", "TAV_DEBUG", &tav_config_t::tav_debug},
    {"system", "NUM_LOGS", &tav_config_t::num_logs},
    {"system", "LOG_FILE_SIZE", &tav_config_t::log_file_size},
    {"attestation", "PROTECTED_PATH", &tav_config_t::protected_path},
    {"device", "MANAGED_VERSION", &tav_config_t::managed_version},
    {"device", "MANAGED_ID", &tav_config_t::managed_id},
    {"debug", "TEST_ENVIRONMENT", &tav_config_t::test_environment},
    {"system", "SAGENT_PATH", &tav_config_t::sagent_path},
    {"system", "SAGENT_UID", &tav_config_t::sagent_uid},
    {"system", "MAX_CONNECTIONS", &tav_config_t::max_connections},
    {"attestation", "STEP_BUDGET_MS", &tav_config_t::step_budget_ms},
    {"attestation", "DIGESTS", &tav_config_t::digests},
    {"attestation", "SIGN", &tav_config_t::sign},
};
// Follows the table by itself: 15 rows now give 15.
const size_t k_tav_config_key_count = sizeof k_tav_config_keys / sizeof k_tav_config_keys[0];

// -1 is nonzero, so logging counts as on before configuration.
int32_t g_tav_debug = -1;
int32_t g_num_logs = -1;
int32_t g_log_file_size = -1;

// Only the first byte of each buffer is cleared, which is enough for an empty text.
void tav_common_reset_for_tests(void) {
  g_tav_home[0] = g_tav_data[0] = '\0';
  g_data_dot_install_dir[0] = g_data_tmp_dir[0] = g_data_log_dir[0] = '\0';
  g_data_install_id_file[0] = '\0';

  // Back to unconfigured, not to the table's "0", "3" and "10240".
  g_tav_debug = g_num_logs = g_log_file_size = -1;

  tav_log_reset_for_tests();
}
