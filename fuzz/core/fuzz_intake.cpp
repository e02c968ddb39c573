// Feeds arbitrary "soc_dl" payloads to the command intake of one session over fake
// services, and lets the stepping machine carry out whatever it accepts. Any crash or
// out-of-bounds access is a finding, and so is an accepted job that does not end, a
// report that does not decode, or a job report that does not carry the command's time.
#include <pb_decode.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common.h"
#include "tav_core.h"

namespace {

// Steps enough for any job over the fakes below (an info cycle comes first).
constexpr int kMaxSteps = 64;

// SYS-like: one state text per info cycle.
int fake_info(void *, char *state, size_t size, int *status) {
  snprintf(state, size, "uptime:%d", 42);
  *status = TAV_HOOK_LAST;
  return 0;
}

// ROM-like: one item.
int fake_attest_one(void *, char *path, size_t path_size, char *attribute, size_t attribute_size,
                    tav_digest_t *item, int *status) {
  snprintf(path, path_size, "mem:%s", "/system/bin/tavd");
  snprintf(attribute, attribute_size, "%s", "mode:100755|size:4096|type:0");
  static const uint8_t kCode[] = {0x1f, 0x20, 0x03, 0xd5};
  tav_digest_update(item, kCode, sizeof kCode);
  *status = TAV_HOOK_LAST;
  return 0;
}

// FSCAN-like: two items, with a call that has nothing to publish between them.
// Its record counts the calls of the job.
int fake_attest_two(void *self, char *path, size_t path_size, char *attribute, size_t attribute_size,
                    tav_digest_t *item, int *status) {
  int &calls = *static_cast<int *>(self);
  const int turn = *status == TAV_HOOK_FIRST ? (calls = 0) : ++calls;
  if (turn == 1) {
    *status = TAV_HOOK_AGAIN;
    return 0;
  }
  snprintf(path, path_size, "/etc/file-%d", turn);
  snprintf(attribute, attribute_size, "%s", "mode:100644|size:3|type:3");
  tav_digest_update(item, reinterpret_cast<const uint8_t *>("abc"), 3);
  *status = turn == 0 ? TAV_HOOK_MORE : TAV_HOOK_LAST;
  return 0;
}

int fake_measure(void *, tav_digest_t *item, tav_digest_t *mac, int *status) {
  tav_digest_update(item, reinterpret_cast<const uint8_t *>("abc"), 3);
  tav_digest_update(mac, reinterpret_cast<const uint8_t *>("abc"), 3);
  *status = TAV_HOOK_LAST;
  return 0;
}

const tav_service_t kSys = {"SYS", nullptr, fake_info, nullptr, nullptr};
const tav_service_t kRom = {"ROM", nullptr, nullptr, fake_attest_one, fake_measure};
const tav_service_t kFscan = {"FSCAN", nullptr, nullptr, fake_attest_two, fake_measure};

// What the publisher saw of the job in progress.
uint64_t g_expected_cmd = 0;
bool g_in_job = false;

// Every report must decode; the job's reports carry the command's time.
int check_report(const char *, const uint8_t *data, unsigned long length, void *) {
  Message report;
  memset(&report, 0, sizeof report);
  pb_istream_t stream = pb_istream_from_buffer(data, length);
  if (!pb_decode(&stream, Message_fields, &report)) abort();
  uint64_t cmd = g_expected_cmd;
  switch (report.which_data) {
    case Message_ats_fil_tag: cmd = report.data.ats_fil.cmd; break;
    case Message_ats_end_tag: cmd = report.data.ats_end.cmd; break;
    case Message_mes_fil_tag: cmd = report.data.mes_fil.cmd; break;
    case Message_mes_end_tag: cmd = report.data.mes_end.cmd; break;
    default: break;
  }
  if (cmd != g_expected_cmd || (report.which_data != Message_dev_inf_tag && !g_in_job)) abort();
  return 0;
}

// Logging goes to a private directory, with a small size limit so rotation runs too.
std::string g_log_root;

void remove_log_root() {
  if (g_log_root.empty()) return;
  std::string cmd = "rm -rf '" + g_log_root + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_log_root.c_str());
}

tav_session_t *open_session() {
  char root[] = "/tmp/fuzz-intake-XXXXXX";
  if (mkdtemp(root)) {
    g_log_root = root;
    atexit(remove_log_root);
    snprintf(g_data_log_dir, sizeof g_data_log_dir, "%s/log/", root);
  }
  g_tav_debug = 1;
  g_log_file_size = 64;
  static int fscan_calls = 0;
  static const tav_service_slot_t table[] = {
      {&kSys, nullptr}, {&kRom, nullptr}, {&kFscan, &fscan_calls}, {nullptr, nullptr}};
  tav_session_t *session = tav_init("TAV_LINUX", "TAV_LINUX_DEV", table);
  if (!session) abort();
  static int token;  // the core insists on user data
  tav_connection(session, check_report, &token);
  tav_on_connected(session);
  return session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static tav_session_t *session = open_session();
  static uint64_t now_ms = 1700000000000ull;
  now_ms += TAV_INFO_PERIOD_MS / 4;  // an info cycle every fourth input

  // The intake copies nothing it was given: a buffer of exactly the payload's size shows
  // any read past its end.
  uint8_t *payload = static_cast<uint8_t *>(malloc(size ? size : 1));
  if (!payload) return 0;
  if (size) memcpy(payload, data, size);
  const tav_intake_t first = tav_on_message(session, payload, size);

  const uint32_t job = tav_job_load(session);
  if (first == TAV_INTAKE_TAKEN && job == TAV_JOB_NONE) abort();
  if (job != TAV_JOB_NONE) {
    g_expected_cmd = session->cmd_id;
    // A second command while the first is pending is never taken and changes nothing.
    const tav_intake_t again = tav_on_message(session, payload, size);
    if (again == TAV_INTAKE_TAKEN || session->cmd_id != g_expected_cmd || tav_job_load(session) != job) abort();
    g_in_job = true;
  }
  free(payload);

  // Steps until the machine is idle again with no job left; every step succeeds.
  int steps = 0;
  while (tav_job_load(session) != TAV_JOB_NONE || session->step != TAV_STEP_IDLE) {
    if (++steps > kMaxSteps || tav_stepping(session, now_ms) != 0) abort();
  }
  g_in_job = false;
  return 0;
}
