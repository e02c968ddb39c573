// The stepping machine: one unit of work per call, on the agent thread. It starts info
// cycles and pending jobs, calls at most one hook of one service, and hands what the hook
// produced to the publishers.
#include <string.h>

#include "common.h"
#include "tav_core.h"
#include "tav_core_internal.h"
#include "tav_digests.h"

typedef void (*publisher_fn)(tav_session_t *session, bool end);

// Indexed by the working states TAV_STEP_INFO .. TAV_STEP_MEASURE.
static const publisher_fn k_publishers[] = {nullptr, publish_info, publish_attest,
                                            publish_measure};

static bool info_cycle_due(const tav_session_t *session) {
  // Unsigned difference: a clock that went back makes it huge, so a cycle is due at once.
  return session->last_info_ms == 0 ||
         session->now_ms - session->last_info_ms > TAV_INFO_PERIOD_MS;
}

static void start_job(tav_session_t *session, uint32_t job) {
  session->total = 0;
  __atomic_store_n(&session->job_done, 0u, __ATOMIC_RELAXED);
  // Read once a job: its reports carry SHA-256 throughout or not at all.
  session->with_sha256 = session->settings != nullptr && tav_digests_sha256(session->settings->digests);
  tav_digest_start(&session->item_ctx, session->with_sha256);
  tav_digest_start(&session->sum_ctx, session->with_sha256);
  const bool measure = job == TAV_JOB_MEASURE;
  seal_start(session, measure ? TAV_REPORT_CODE_MEASURE : TAV_REPORT_CODE_ATTEST, session->cmd_id,
              session->cmd_challenge, session->cmd_challenge_len);
  if (!measure) {
    session->step = TAV_STEP_ATTEST;
    return;
  }
  session->step = TAV_STEP_MEASURE;
  // The MAC binds the result to the command: it starts with the command's identity.
  tav_digest_start(&session->mac_ctx, session->with_sha256);
  uint8_t id[8];
  for (int i = 0; i < 8; i++) id[i] = static_cast<uint8_t>(session->cmd_id >> (8 * i));
  tav_digest_update(&session->mac_ctx, id, sizeof(id));
}

// From idle: starts a pending job, or else a due info cycle. False when there is nothing to do.
static bool start_work(tav_session_t *session) {
  // Acquire: the command's cmd_id, written before job, is read after this.
  uint32_t job = tav_job_load(session);
  if (job != TAV_JOB_NONE) {
    start_job(session, job);
  } else if (info_cycle_due(session)) {
    session->last_info_ms = session->now_ms;
    session->step = TAV_STEP_INFO;
    seal_start(session, TAV_REPORT_CODE_INFO, session->now_ms, nullptr, 0);
  } else {
    return false;
  }
  session->service_index = 0;
  session->status = TAV_HOOK_FIRST;
  session->service = tav_service_at(session, 0);
  return true;
}

static bool is_job_step(uint32_t step) {
  return step == TAV_STEP_ATTEST || step == TAV_STEP_MEASURE;
}

// A job run failed once more: after TAV_JOB_MAX_FAILED_RUNS in a row the job is dropped,
// which lets the next command in.
static void count_failed_run(tav_session_t *session) {
  if (++session->failed_runs < TAV_JOB_MAX_FAILED_RUNS) return;
  tav_log_at(TAV_LOG_WARNING, "%s job of command 0x%lx dropped after %u failed runs\n",
                  session->step == TAV_STEP_MEASURE ? "measure" : "attest",
                  static_cast<unsigned long>(session->cmd_id), session->failed_runs);
  session->failed_runs = 0;
  // After the last read of cmd_id: the intake may take the next command from here on.
  tav_job_store(session, TAV_JOB_NONE);
}

// Drops a job run's digests. Only a job's digests are live: an info cycle's reports have
// used the storage the item context shares with out_buf.
static void discard_job_digests(tav_session_t *session) {
  uint8_t discard[TAV_SHA1_DIGEST_SIZE];
  uint8_t discard256[TAV_SHA256_DIGEST_SIZE];
  tav_digest_finish(&session->item_ctx, discard, discard256);
  tav_digest_finish(&session->sum_ctx, discard, discard256);
  if (session->step == TAV_STEP_MEASURE) tav_digest_finish(&session->mac_ctx, discard, discard256);
}

// A run that went wrong: the digests are dropped, the job (if any) stays pending and runs
// again from the first service, unless its runs keep failing.
static int abandon_run(tav_session_t *session, int result) {
  if (is_job_step(session->step)) {
    discard_job_digests(session);
    count_failed_run(session);
  }
  session->step = TAV_STEP_IDLE;
  // Its reports are sealed by no run: a run that starts again has a chain of its own.
  session->seal.key = nullptr;
  return result;
}

// The agent asked to end the job that exists (running or still pending): its run stops
// where it is, the job is cleared and a cancelled report names it and its items so far.
// An info cycle under way goes on.
static bool cancel_if_asked(tav_session_t *session) {
  const uint32_t job = tav_job_load(session);
  if (job == TAV_JOB_NONE || !__atomic_exchange_n(&session->cancel_requested, false, __ATOMIC_ACQUIRE)) return false;
  const uint32_t done = __atomic_load_n(&session->job_done, __ATOMIC_RELAXED);
  if (is_job_step(session->step)) {
    discard_job_digests(session);
    session->step = TAV_STEP_IDLE;
    // Its reports are sealed by no run.
    session->seal.key = nullptr;
  }
  session->failed_runs = 0;
  Message *report = &session->report;
  memset(report, 0, sizeof *report);
  report->domain = 1;
  report->code = job == TAV_JOB_MEASURE ? 2 : 1;
  report->time_ms = session->now_ms;
  report->which_data = Message_cancelled_tag;
  report->data.cancelled.cmd = session->cmd_id;
  report->data.cancelled.done = done;
  tav_log_at(TAV_LOG_NOTICE, "%s job of command 0x%lx cancelled after %u items",
             job == TAV_JOB_MEASURE ? "measure" : "attest", static_cast<unsigned long>(session->cmd_id), done);
  // After the last read of cmd_id and before the report goes: the agent may send its next
  // command the moment it has the report. The report is an answer, in no run's chain.
  tav_job_store(session, TAV_JOB_NONE);
  publish_encoded(session);
  return true;
}

// The table has ended: the end publisher runs (a job's end reports clear the job).
static int finish_run(tav_session_t *session) {
  if (is_job_step(session->step)) session->failed_runs = 0;
  k_publishers[session->step](session, true);
  // The seal follows the run's last report in the same step.
  seal_publish(session);
  session->step = TAV_STEP_IDLE;
  return 0;
}

// Calls the hook of the current service for the current state. Sets *called when a hook
// did work that counts (a hook missing, or an info hook with nothing to report, does not).
static int call_hook(tav_session_t *session, bool *called) {
  const tav_service_t *service = session->service->hooks;
  void *self = session->service->self;
  Message *report = &session->report;
  *called = false;
  switch (session->step) {
    case TAV_STEP_INFO: {
      if (service->info == nullptr) return 0;
      char *state = report->data.dev_inf.state;
      int result = service->info(self, state, sizeof(report->data.dev_inf.state), &session->status);
      if (result == -1 && state[0] == '\0') return 0;
      *called = true;
      return result;
    }
    case TAV_STEP_ATTEST:
      if (service->attest == nullptr) return 0;
      *called = true;
      return service->attest(self, report->data.ats_fil.path, sizeof(report->data.ats_fil.path),
                             report->data.ats_fil.attribute,
                             sizeof(report->data.ats_fil.attribute), &session->item_ctx,
                             &session->status);
    default:
      if (service->measure == nullptr) return 0;
      *called = true;
      return service->measure(self, &session->item_ctx, &session->mac_ctx, &session->status);
  }
}

// One unit of work: at most one hook call.
static int step_once(tav_session_t *session) {
  if (session->step == TAV_STEP_IDLE && !start_work(session)) return 0;

  if (session->step != TAV_STEP_INFO && session->step != TAV_STEP_ATTEST &&
      session->step != TAV_STEP_MEASURE) {
    tav_log_to_file("invalid tav step status, %d\n", static_cast<int>(session->step));
    return abandon_run(session, -1);
  }

  memset(&session->report, 0, sizeof(session->report));
  // Only an empty table starts a run without a service; it ends at once.
  if (session->service == nullptr) return finish_run(session);

  bool called;
  int result = call_hook(session, &called);
  if (result != 0) {
    tav_log_at(TAV_LOG_WARNING, session->step == TAV_STEP_INFO ? "service %s info error, err code: %d\n"
                                                   : "service %s attest error, err code: %d\n",
                    session->service->hooks->name, result);
    return abandon_run(session, result);
  }

  bool advance = !called;
  if (called && (session->status == TAV_HOOK_MORE || session->status == TAV_HOOK_LAST)) {
    if (session->step != TAV_STEP_INFO) __atomic_add_fetch(&session->job_done, 1u, __ATOMIC_RELAXED);
    k_publishers[session->step](session, false);
    advance = session->status == TAV_HOOK_LAST;
  }
  if (advance) {
    session->status = TAV_HOOK_FIRST;
    session->service_index++;
  }

  session->service = tav_service_at(session, session->service_index);
  if (session->service != nullptr) return 0;
  return finish_run(session);
}

int tav_stepping(tav_session_t *session, uint64_t now_ms) {
  if (!tav_session_valid(session)) {
    tav_log_to_file("invalid session, 0x%lx\n", tav_ptr_value(session));
    return -2;
  }
  session->now_ms = now_ms;
  if (cancel_if_asked(session)) return 0;
  int result = step_once(session);
  // With a step budget a job goes on within this step while time is left: the same hook
  // calls in the same order, only more of them per step. Wall time is measured, so the
  // budget bounds the step's CPU share and its length alike. Info cycles keep one unit.
  // The time is the caller's clock (tav_step_clock); without one there is no budget.
  const tav_clock_us_t clock = session->step_clock;
  const int32_t budget_ms = session->settings ? session->settings->step_budget_ms : 0;
  if (!clock || budget_ms <= 0 || result != 0 || !is_job_step(session->step)) return result;
  const uint64_t until = clock() + static_cast<uint64_t>(budget_ms) * 1000u;
  while (result == 0 && is_job_step(session->step) && clock() < until) result = step_once(session);
  return result;
}

uint64_t tav_next_step_ms(const tav_session_t *session, uint64_t now_ms) {
  if (!tav_session_valid(session)) return 0;
  if (session->step != TAV_STEP_IDLE || tav_job_load(session) != TAV_JOB_NONE) return 0;
  if (session->last_info_ms == 0) return 0;
  // The same unsigned difference as info_cycle_due: a clock gone back means due now.
  const uint64_t since = now_ms - session->last_info_ms;
  if (since > TAV_INFO_PERIOD_MS) return 0;
  return TAV_INFO_PERIOD_MS + 1 - since;
}
