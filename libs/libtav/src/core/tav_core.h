// The attestation core: the one session, its wiring to a publisher, command intake, the
// stepping machine that runs info cycles and attest and measure jobs, and report publishing.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "common.h"
#include "tav.pb.h"
#include "tav_digest.h"
#include "tav_limits.h"
#include "tav_service.h"
#include "tav_sign.h"

static_assert(TAV_REPORT_BUF_SIZE >= Message_size, "the report buffer holds every report");

// "tavs" read as a little-endian u32.
#define TAV_SESSION_MAGIC 0x73766174u

// Both topics are NUL-terminated in fields of this size.
#define TAV_TOPIC_SIZE 64

// An info cycle is due when more than this has passed since the last one started.
#define TAV_INFO_PERIOD_MS 600000u

// Header of every report: the domain, and the code of its kind of run.
#define TAV_DOMAIN_REPORT 1u
#define TAV_REPORT_CODE_INFO 0u
#define TAV_REPORT_CODE_ATTEST 1u
#define TAV_REPORT_CODE_MEASURE 2u

// Pending command (`job`).
#define TAV_JOB_NONE 0u
#define TAV_JOB_ATTEST 1u
#define TAV_JOB_MEASURE 2u

// A job whose run fails this many times in a row is dropped, so that a failure that
// persists cannot make it run again for ever.
#define TAV_JOB_MAX_FAILED_RUNS 3u

// State of the stepping machine (`step`).
#define TAV_STEP_IDLE 0u
#define TAV_STEP_INFO 1u
#define TAV_STEP_ATTEST 2u
#define TAV_STEP_MEASURE 3u

// Receives every encoded report; its result is ignored.
typedef int (*tav_publish_cb)(const char *topic, const uint8_t *data, unsigned long length,
                              void *user_data);
// Microseconds on a monotonic clock, whose owner hands it to the session.
typedef uint64_t (*tav_clock_us_t)(void);

// A signed run (info cycle or job): its identity, taken when it started, and the chain over
// the reports it has sent so far.
typedef struct {
  const tav_key_source_t *key;  // null: the run is not signed
  uint32_t code;
  uint64_t cmd;
  uint8_t challenge[TAV_CHALLENGE_MAX_SIZE];
  uint32_t challenge_len;
  uint32_t count;
  uint8_t chain[TAV_EVIDENCE_CHAIN_SIZE];
} tav_seal_t;

typedef struct {
  uint32_t magic;
  char up_topic[TAV_TOPIC_SIZE];
  char down_topic[TAV_TOPIC_SIZE];
  void *user_data;
  bool connected;
  tav_publish_cb publish_cb;
  // `job` and `cmd_id` are the handover from the intake (main thread) to the stepping
  // machine (agent thread); `job` is only ever accessed through tav_job_load/tav_job_store.
  uint32_t job;
  uint64_t cmd_id;
  uint8_t cmd_challenge[TAV_CHALLENGE_MAX_SIZE];  // the command's challenge, with cmd_id
  uint32_t cmd_challenge_len;
  uint64_t last_info_ms;
  Message report;
  uint32_t total;
  uint32_t step;
  uint64_t now_ms;
  // The table the session was made with, and the entry whose hooks the run calls now.
  const tav_service_slot_t *services;
  const tav_service_slot_t *service;
  // The daemon's settings (tav_configure): DIGESTS and STEP_BUDGET_MS are read from here
  // when a job starts and at every step; null until configured, for the built-in values.
  const tav_settings_t *settings;
  // The monotonic clock a step budget is measured on (tav_step_clock); null: no budget.
  tav_clock_us_t step_clock;
  // The job's digests keep SHA-256 beside SHA-1: the DIGESTS setting when the job started.
  bool with_sha256;
  tav_digest_t sum_ctx;
  tav_digest_t mac_ctx;
  // The item digest is always taken before a report is encoded, and the item context
  // started afresh after, so the two never hold live data at the same time.
  union {
    tav_digest_t item_ctx;
    uint8_t out_buf[TAV_REPORT_BUF_SIZE];
  };
  uint32_t service_index;
  int status;
  // Runs of the pending job that failed one after the other.
  uint32_t failed_runs;
  tav_seal_t seal;
  // When the intake took the job in (wall clock ms); main thread only.
  uint64_t job_taken_ms;
  // Items the job's current run has yielded so far: written by the stepping machine, read
  // by the intake for a job_state answer, only through __atomic operations.
  uint32_t job_done;
  // Set by the intake (a cancel of the job that exists), read and cleared by the stepping
  // machine, only through __atomic operations; cleared by the intake before it arms a job.
  bool cancel_requested;
} tav_session_t;

// Reads `job`; everything the other side wrote before its store is visible afterwards.
static inline uint32_t tav_job_load(const tav_session_t *session) {
  return __atomic_load_n(&session->job, __ATOMIC_ACQUIRE);
}

// Writes `job` after everything this side wrote or read of the session's handover data.
static inline void tav_job_store(tav_session_t *session, uint32_t job) {
  __atomic_store_n(&session->job, job, __ATOMIC_RELEASE);
}

// The core version reported in the device information.
extern const char g_tav_version[];

// ---- Session ----------------------------------------------------------------------------
// Makes the one session over `services` (null: none), a table the caller keeps for as long
// as the session, and calls each service's init hook in table order.
tav_session_t *tav_init(const char *product, const char *device, const tav_service_slot_t *services);
void tav_connection(tav_session_t *session, tav_publish_cb publish_cb, void *user_data);
// Gives the session the settings its jobs follow (null: the built-in ones). settings must
// live as long as the session; a change shows from the next job (digests) or step (budget).
void tav_configure(tav_session_t *session, const tav_settings_t *settings);
// Gives the session the monotonic clock (microseconds) that a step budget is measured on.
// Without one (null, as a new session starts) every step does one unit of work, whatever
// STEP_BUDGET_MS says.
void tav_step_clock(tav_session_t *session, tav_clock_us_t monotonic_us);
void tav_on_connected(tav_session_t *session);
void tav_on_disconnected(tav_session_t *session);
const char *tav_sub_topic(tav_session_t *session, const char *topic);
void tav_final(tav_session_t *session);

// ---- Command intake (main thread) -------------------------------------------------------
// What the intake did with a command.
typedef enum {
  TAV_INTAKE_TAKEN = 0,    // a job was armed
  TAV_INTAKE_BUSY,         // a job exists, the command was dropped; reply: job_state
  TAV_INTAKE_CANCELLING,   // a cancel of the job that exists: the stepping machine ends it
                           // at its next step and reports cancelled
  TAV_INTAKE_NO_JOB,       // a cancel, and no such job exists; reply: cancelled with cmd 0
  TAV_INTAKE_QUERY,        // a job query; reply: job_state
  // Refused, and nothing changed:
  TAV_INTAKE_NO_SESSION,   // no session, or not a valid one
  TAV_INTAKE_NO_PAYLOAD,   // no payload, or an empty one
  TAV_INTAKE_UNDECODABLE,  // the payload is not a Message
  TAV_INTAKE_UNKNOWN_COMMAND,   // a Message, but neither an attest nor a measure command
  TAV_INTAKE_UNSUPPORTED_TYPE,  // an attest or measure command of a type other than 0
} tav_intake_t;
const char *tav_intake_str(tav_intake_t result);

// An encoded answer for the command's sender (a Message to frame as a report); length 0
// when the command needs none.
typedef struct {
  size_t length;
  uint8_t data[TAV_REPLY_BUF_SIZE];
} tav_reply_t;

// Takes in one command and, with reply given, fills the answer that is due at once.
tav_intake_t tav_take_command(tav_session_t *session, const uint8_t *payload, size_t length, tav_reply_t *reply);
// The notice (a session_end message) that tells a connection why the daemon stops serving it (SESSION_END_*).
void tav_session_end_notice(uint32_t reason, tav_reply_t *notice);
// tav_take_command without a reply: what the intake did with the command.
tav_intake_t tav_on_message(tav_session_t *session, const uint8_t *payload, size_t length);

// ---- Stepping (agent thread) ------------------------------------------------------------
int tav_stepping(tav_session_t *session, uint64_t now_ms);
// How long after now_ms tav_stepping next has work, in milliseconds: 0 while a cycle or a
// job is under way, while a job is pending and when the session is not valid (the step
// reports it); otherwise the time until the next info cycle falls due. The agent thread
// may sleep that long; a command taken in meanwhile is work at once.
[[nodiscard]] uint64_t tav_next_step_ms(const tav_session_t *session, uint64_t now_ms);
