// Two threads on one session, as in the daemon: the intake sends commands while the
// stepping machine runs jobs. Every accepted command must run as one job whose reports all
// carry its identity; run under ThreadSanitizer this also shows the handover is race-free.
#include <pb_decode.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core_fixture.h"

namespace {

using StressTest = CoreTest;

struct Seen {
  uint32_t which;
  uint64_t cmd;
  std::string mac;
};

std::vector<Seen> g_seen;  // written by the stepping thread only, read after the join

int record_publish(const char *, const uint8_t *data, unsigned long length, void *) {
  Message m;
  memset(&m, 0, sizeof m);
  pb_istream_t stream = pb_istream_from_buffer(data, length);
  if (!pb_decode(&stream, Message_fields, &m)) return -1;
  uint64_t cmd = m.which_data == Message_ats_fil_tag   ? m.data.ats_fil.cmd
                 : m.which_data == Message_ats_end_tag ? m.data.ats_end.cmd
                 : m.which_data == Message_mes_fil_tag ? m.data.mes_fil.cmd
                 : m.which_data == Message_mes_end_tag ? m.data.mes_end.cmd
                                                       : 0;
  g_seen.push_back({m.which_data, cmd, m.which_data == Message_mes_fil_tag ? m.data.mes_fil.mac : ""});
  return 0;
}

TEST_F(StressTest, IntakeAndSteppingOnTwoThreads) {
  fakes_daemon_layout();
  g_fakes[SYS].otherwise = FakeStep{-1, 0, "", "", ""};
  g_fakes[NETFILTER].otherwise = FakeStep{-1, 0, "", "", ""};
  g_fakes[ROM].otherwise = FakeStep{0, TAV_HOOK_LAST, "/rom", "", "rom"};
  g_fakes[FSCAN].otherwise = FakeStep{0, TAV_HOOK_LAST, "/f", "", "f"};
  tav_session_t *session = open_session();
  tav_connection(session, record_publish, &g_publish_token);
  tav_on_connected(session);
  g_seen.clear();

  constexpr int kJobs = 200;
  constexpr uint64_t kSpam = 1u << 20;  // identities of commands that may or may not get in
  // Guards against a hang only; no speed is asserted.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::atomic<bool> done{false};

  std::thread stepping([&] {
    for (;;) {
      tav_stepping(session, kT0);
      if (session->step != TAV_STEP_IDLE || tav_job_load(session) != TAV_JOB_NONE) continue;
      if (done.load(std::memory_order_acquire)) break;
      std::this_thread::yield();
    }
  });

  for (uint64_t id = 1; id <= kJobs && !HasFailure(); id++) {
    // Only the stepping machine clears the job, so once it is clear this command is taken.
    while (tav_job_load(session) != TAV_JOB_NONE) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "job " << id - 1 << " never ended";
        break;
      }
      std::this_thread::yield();
    }
    send(command_bytes(id % 2 ? Message_ats_cmd_tag : Message_mes_cmd_tag, 0, id));
    send(command_bytes(Message_mes_cmd_tag, 0, kSpam + id));  // usually dropped
  }
  done.store(true, std::memory_order_release);
  stepping.join();
  ASSERT_FALSE(HasFailure());

  // Group the reports into jobs: every job ends with its end report.
  std::vector<uint64_t> accepted;
  uint64_t current = 0;
  bool in_job = false;
  for (const Seen &s : g_seen) {
    ASSERT_NE(s.which, Message_dev_inf_tag);
    if (!in_job) current = s.cmd, in_job = true;
    ASSERT_EQ(s.cmd, current) << "a report of one job carries another command's identity";
    // The MAC was seeded with the identity the stepping machine read when the job started.
    if (s.which == Message_mes_fil_tag) {
      ASSERT_EQ(s.mac, daemon_hex(openssl_sha1(le64(s.cmd) + "rom" + "f")));
    }
    if (s.which == Message_ats_end_tag || s.which == Message_mes_end_tag) {
      accepted.push_back(s.cmd);
      in_job = false;
    }
  }
  EXPECT_FALSE(in_job);
  // Every numbered command ran, in order, with spam commands at most in between.
  std::vector<uint64_t> numbered;
  for (uint64_t id : accepted) {
    if (id < kSpam)
      numbered.push_back(id);
    else
      EXPECT_LE(id, kSpam + kJobs);
  }
  ASSERT_EQ(numbered.size(), static_cast<size_t>(kJobs));
  for (int i = 0; i < kJobs; i++) EXPECT_EQ(numbered[i], static_cast<uint64_t>(i + 1));
}

}  // namespace
