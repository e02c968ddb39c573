// The common layer of the daemon: home and data directories, the configuration file and
// its settings, the installation and device identity, and the rotating log files.
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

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
// 0 when every directory exists afterwards; -1 at the first that doesn't, whose path is
// then left in failed (size bytes) when given, and errno says why.
int make_common_dirs(char *failed = nullptr, size_t size = 0);
bool getPathByPid(int32_t pid, char *buf, int32_t size);

// ---- Configuration --------------------------------------------------------------------
// The texts of the file's pairs, one field per key (see tav_settings_t for what they mean).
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

// The agent's uid unless SAGENT_UID says otherwise (root), and the value for any uid.
#define TAV_SAGENT_DEFAULT_UID 0
#define TAV_SAGENT_ANY_UID (-1)
// The logger's settings, copied from the settings record by tav_settings_apply at start-up
// and only read afterwards; with g_data_log_dir they are its process-wide state, which
// every thread's log line reads (a line may be written before any record exists).
extern int32_t g_tav_debug;                // -1 until configured; 0 switches logging off
extern int32_t g_num_logs;                 // retention in days; -1 until configured
extern int32_t g_log_file_size;            // KiB per log file; -1 until configured

// ---- Settings -------------------------------------------------------------------------
// What the configuration file says once it is read and checked: every setting the daemon
// uses, each in its own type, and every problem the reader found, by line. tavd reads its
// file into one record at start and passes it on; --check-config prints it.

// Problems kept per reading; any more are counted only.
#define TAV_CONFIG_PROBLEMS_MAX 32
#define TAV_CONFIG_PROBLEM_SIZE 384

typedef struct {
  int line;  // line of the file; 0 when the problem is the file's as a whole
  char text[TAV_CONFIG_PROBLEM_SIZE];
} tav_config_problem_t;

typedef struct {
  char config_path[TAV_PATH_SIZE];  // the file read
  // True when the file was read without a bad line. Otherwise the whole file counts as
  // unread and every setting is its built-in value (logging on, TAV_DEBUG -1).
  bool config_read;
  char data_dir[TAV_PATH_SIZE];     // ends in "/"
  char scanner_custom_path[TAV_PATH_SIZE];
  char managed_version[TAV_LOCATOR_VALUE_SIZE];
  char managed_id[TAV_LOCATOR_VALUE_SIZE];
  char sagent_path[TAV_PATH_SIZE];
  int64_t sagent_uid;               // TAV_SAGENT_ANY_UID: any uid
  int32_t max_connections;
  // Milliseconds a job step may work for; 0: one file (or slice) per step.
  int32_t step_budget_ms;
  int32_t digests;                  // TAV_DIGESTS_* bits
  int32_t sign;                     // TAV_SIGN_NONE or TAV_SIGN_ED25519
  int32_t tav_debug;                // -1 when the file is unread: logging on
  int32_t num_logs;                 // -1: the logger's built-in retention
  int32_t log_file_size;            // -1: the logger's built-in size
  // Not from the file: this installation's id, read or made once the data directory
  // exists (init_installation_id); empty before, and when it can be neither.
  char installation_id[TAV_INSTALLATION_ID_LEN + 1];
  size_t problem_count;             // problems found, kept or not
  tav_config_problem_t problems[TAV_CONFIG_PROBLEMS_MAX];
} tav_settings_t;

// The built-in value of every setting, as without a configuration file, and no problem.
void tav_settings_default(tav_settings_t *out);
// Reads the configuration file at path into out: first the built-in value of every
// setting, then what the file says. Every unknown key, value that is not one of its key's,
// unresolved value locator and line the reader cannot parse is a problem with its line; a
// file that cannot be opened is one too. Logs nothing. 0 without a problem, else -1.
int tav_settings_read(const char *path, tav_settings_t *out);
// The configuration file of a home directory (home ends in "/"): etc/configure.ini below
// it, but TAV_SYSTEM_CONFIG_FILE for the home "/usr/" (/usr/sbin/tavd, as a
// distribution's package installs it).
void tav_settings_path(const char *home, char *out, size_t size);
// Every setting of s as "KEY = value" lines under their sections, in the file's own form,
// then tav_settings_print_problems.
void tav_settings_print(const tav_settings_t *s, FILE *out);
// One "<file>:<line>: <problem>" line per problem ("<file>: <problem>" for the file's own).
void tav_settings_print_problems(const tav_settings_t *s, FILE *out);
// The settings in force as one line ("settings: TAV_DATA=... DIGESTS=..."), for the log.
void tav_settings_summary(const tav_settings_t *s, char *out, size_t size);
// Logs every problem of s as a warning with its line, then the settings in force as
// evidence (lines written before the log directory is known are held for it).
void tav_settings_log(const tav_settings_t *s);
// Makes s the settings of the process: the data directory and the logger's settings (its
// process-wide state, set here once at start). The connector and the attestation session
// take theirs from s itself (ClientConnector, tav_configure). Once, on the main thread,
// before any other thread exists.
void tav_settings_apply(const tav_settings_t *s);

int tav_config_handler(void *user, const char *section, const char *name, const char *value);
char *trim(char *text, const char *set);
int split_string(const char *text, char **tokens, const char *separators);
bool string_equals_to(const char *a, const char *b);

// ---- Identity -------------------------------------------------------------------------
// Reads the installation id from g_data_install_id_file into s->installation_id, or makes
// one there on the first start; on failure logs why and leaves it empty.
void init_installation_id(tav_settings_t *s);
// The device-information text for s's managed id (MANAGED_ID; empty: "0") and
// installation id, logged; 0, or -1 without a buffer.
int get_device_id(const tav_settings_t *s, char *buf, uint32_t size);

// ---- Logging and clocks ---------------------------------------------------------------
// Appends "[UTC time stamp] message" to the day file of g_data_log_dir; dropped while
// logging is off (g_tav_debug 0) or the log directory is unknown. Callable from any thread.
// No line changes errno.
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
// Non-trace lines are written into the day's evidence file as well (see tav_log_vcaused).
void tav_log_at(tav_log_level_t level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// A line that outside input caused (a peer, the network), as its limiter lets it through:
// written like tav_log_at, but into the day's evidence file only when first (the first
// line of a distinct source: a new uid's first refusal, an impostor's). Returns the bytes
// written to the day file, 0 when the line was not written.
size_t tav_log_vcaused(tav_log_level_t level, bool first, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));
// The size in bytes at which a day file moves to its overflow name (LOG_FILE_SIZE).
int64_t tav_log_file_limit(void);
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
// The same clock in microseconds: the agent thread's step budget.
uint64_t tav_monotonic_us(void);
