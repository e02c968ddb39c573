// The common layer of the daemon: home and data directories, the configuration file and
// its settings, the installation and device identity, and the rotating log files.
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tav_limits.h"

// ---- Directories ----------------------------------------------------------------------
// Every directory text ends in "/"; all are empty until start-up fills them and are
// read-only afterwards.
extern char g_tav_home[TAV_PATH_SIZE];
extern char g_tav_data[TAV_PATH_SIZE];
extern char g_data_dot_install_dir[TAV_PATH_SIZE];
extern char g_data_tmp_dir[TAV_PATH_SIZE];
extern char g_data_log_dir[TAV_PATH_SIZE];
extern char g_data_install_id_file[TAV_PATH_SIZE];

char *get_tav_home(void);  // a new heap text; the caller releases it
char *get_tav_data(void);  // a new heap text; the caller releases it
int init_tav_pathes(void);
int make_common_dirs(void);
bool getPathByPid(int32_t pid, char *buf, int32_t size);

// ---- Configuration --------------------------------------------------------------------
typedef struct {
  const char *tav_data;
  const char *tav_profile;
  const char *tav_debug;
  const char *num_logs;
  const char *log_file_size;
  const char *protected_path;
  const char *managed_version;
  const char *managed_id;
  const char *test_environment;
  const char *sagent_path;
  const char *sagent_uid;
  const char *max_connections;
  const char *step_budget_ms;
  const char *digests;
  const char *sign;
} tav_config_t;

extern tav_config_t g_tav_config;
extern bool g_config_parsed;

extern const char *g_scanner_custom_path;  // "" until configured
extern char *g_managed_version;            // null until resolved
extern char g_managed_id[TAV_LOCATOR_VALUE_SIZE];
extern char *g_sagent_path;                // the security agent's executable
extern int64_t g_sagent_uid;               // the uid the agent runs as; TAV_SAGENT_ANY_UID: any uid
// The agent's uid unless SAGENT_UID says otherwise (root), and the value for any uid.
#define TAV_SAGENT_DEFAULT_UID 0
#define TAV_SAGENT_ANY_UID (-1)
extern int32_t g_max_connections;          // open connections at most; -1 until configured
// Milliseconds a job step may work for; 0: one file (or slice) per step; -1 until configured.
extern int32_t g_step_budget_ms;
extern int32_t g_tav_debug;                // -1 until configured; 0 switches logging off
extern int32_t g_num_logs;                 // retention in days; -1 until configured
extern int32_t g_log_file_size;            // KiB per log file; -1 until configured

int32_t init_tav_configuration(void);
// The STEP_BUDGET_MS value: 0 to TAV_STEP_BUDGET_MAX_MS; anything else is logged and gives 0.
int32_t tav_parse_step_budget(const char *text);
bool parse_tav_configure(void);
int tav_config_handler(void *user, const char *section, const char *name, const char *value);
char *trim(char *text, const char *set);
int split_string(const char *text, char **tokens, const char *separators);
bool string_equals_to(const char *a, const char *b);

// ---- Identity -------------------------------------------------------------------------
extern char g_installation_id[TAV_INSTALLATION_ID_LEN + 1];
extern pthread_mutex_t g_sagent_mutex;
extern pthread_mutex_t g_reconnected_mutex;

void init_installation_id(void);
int get_device_id(char *buf, uint32_t size);
void init_auditor_mutex(void);

// ---- Logging and clocks ---------------------------------------------------------------
// Appends "[UTC time stamp] message" to the day file of g_data_log_dir; dropped while
// logging is off (g_tav_debug 0) or the log directory is unknown. Callable from any thread.
void tav_log_to_file(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The kinds of line, by the service manager's priorities. Errors, warnings and evidence
// (what happened that an administrator or an investigation needs: start and stop,
// configuration problems, refusals, the agent's link, jobs, omissions) are written whatever
// TAV_DEBUG says; the trace only while logging is on, as tav_log_to_file writes it.
typedef enum {
  TAV_LOG_ERROR = 3,
  TAV_LOG_WARNING = 4,
  TAV_LOG_NOTICE = 5,  // evidence
  TAV_LOG_TRACE = 7,
} tav_log_level_t;
void tav_log_at(tav_log_level_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// True when a line would be written: for callers that would otherwise build a line's text
// for nothing.
static inline bool tav_log_wanted(void) { return g_tav_debug != 0 && g_data_log_dir[0] != '\0'; }
// Closes the day file the logger keeps open between lines; the next line opens the day
// file of its moment afresh. For whoever moved or removed the log files and wants the
// very next line in a new file, without waiting for the logger to notice.
void tav_log_reopen(void);
// Selects the log files at or before the cut-off name of the expiry scan running on the
// calling thread (scandir's selection predicate).
struct dirent;
int log_file_filter(const struct dirent *entry);
int get_local_timestamp(char *buf, int32_t size, const char *format, int32_t offset);
uint64_t current_time_ms(void);
// Milliseconds of the monotonic clock: for limits and timeouts, which a change of the
// wall clock must not stretch or cut.
uint64_t tav_monotonic_ms(void);
