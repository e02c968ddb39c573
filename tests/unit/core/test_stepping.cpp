// The stepping machine over tables of scripted fake services: info cycles and their
// period, attest and measure jobs step by step, hooks that ask to be called again, errors
// that abandon a run, and states the machine never sets.
#include <ostream>

#include "common.h"
#include "core_fixture.h"

namespace {

using StepTest = CoreTest;
using Calls = std::vector<std::string>;

// A result of -1 with an empty text is how an info hook says it has nothing. The same -1 with a
// text is an error, as is -1 from an attest or measure hook.
const FakeStep kNothingToReport{-1, TAV_HOOK_FIRST, "", "", ""};

TEST_F(StepTest, FirstCallStartsAnInfoCycleAndCallsTheFirstInfoHook) {
  fakes_daemon_layout();
  g_fakes[SYS].info = {{0, TAV_HOOK_LAST, "uptime: 5", "", ""}};
  g_fakes[NETFILTER].info = {{0, TAV_HOOK_MORE, "flow a", "", ""},
                             {0, TAV_HOOK_LAST, "flow b", "", ""}};
  tav_session_t *session = open_session();

  // One call both starts the cycle and runs the first service's hook; starting does not cost a
  // step of its own.
  step(1);
  EXPECT_EQ(g_hook_calls, Calls{"SYS.info(0)"});
  EXPECT_EQ(session->last_info_ms, kT0);
  ASSERT_EQ(g_published.size(), 1u);
  EXPECT_STREQ(report(0).data.dev_inf.state, "uptime: 5");

  step(2);  // ROM and FSCAN have no info hook: one call each, no hook call
  EXPECT_EQ(g_hook_calls, Calls{"SYS.info(0)"});
  EXPECT_EQ(session->step, TAV_STEP_INFO);

  // After MORE the same service is called again in the next step and gets back the status it left,
  // hence info(2). LAST on the final service ends the cycle.
  step(2);
  EXPECT_EQ(g_hook_calls, (Calls{"SYS.info(0)", "NETFILTER.info(0)", "NETFILTER.info(2)"}));
  ASSERT_EQ(g_published.size(), 3u);
  EXPECT_STREQ(report(1).data.dev_inf.state, "flow a");
  EXPECT_STREQ(report(2).data.dev_inf.state, "flow b");
  EXPECT_EQ(session->step, TAV_STEP_IDLE);

  step(3, kT0 + 1000);  // not due again
  EXPECT_EQ(g_hook_calls.size(), 3u);
}

// Having nothing to report is not an error: the cycle goes on to the next service and nothing is
// published or logged.
TEST_F(StepTest, InfoHookWithNothingToReportIsPassedOverSilently) {
  fakes_daemon_layout();
  g_fakes[SYS].info = {kNothingToReport};
  g_fakes[NETFILTER].info = {kNothingToReport};
  tav_session_t *session = open_session();
  step(4);
  EXPECT_EQ(g_hook_calls, (Calls{"SYS.info(0)", "NETFILTER.info(0)"}));
  EXPECT_TRUE(g_published.empty());
  EXPECT_EQ(session->step, TAV_STEP_IDLE);
  EXPECT_TRUE(log_.messages().empty());
}

TEST_F(StepTest, InfoCycleIsDueOnlyAfterMoreThanThePeriod) {
  struct Case {
    int64_t delta;
    bool due;
  };
  // Exactly 600000 ms is not yet due, one more is. A negative delta is a clock that was set back:
  // it starts a cycle at once instead of waiting until the clock has caught up.
  const Case cases[] = {{600000, false}, {600001, true}, {1, false}, {-1, true}, {-600001, true}};
  for (const Case &c : cases) {
    fakes_reset();
    fakes_daemon_layout();
    g_fakes[SYS].otherwise = FakeStep{0, TAV_HOOK_LAST, "s", "", ""};
    g_fakes[NETFILTER].otherwise = kNothingToReport;
    tav_session_t *session = open_session();
    step(4);  // the first cycle, at kT0
    g_hook_calls.clear();

    const uint64_t now = kT0 + static_cast<uint64_t>(c.delta);
    step(1, now);
    EXPECT_EQ(g_hook_calls, c.due ? Calls{"SYS.info(0)"} : Calls{}) << c.delta;
    // A due cycle stores the new time even when it is earlier than the old one, so the next period
    // is measured on the clock as it now stands.
    EXPECT_EQ(session->last_info_ms, c.due ? now : kT0) << c.delta;
  }
}

// SYS passed over (1), ROM answers 1, 1, 3 (2-4), FSCAN answers 2, 3 (5, 6), NETFILTER
// passed over with the end report (7).
TEST_F(StepTest, AttestJobRunsOneHookCallPerStep) {
  fakes_daemon_layout();
  // AGAIN keeps the item open and adds the data to its hash; MORE closes the item and stays with
  // the service; LAST closes the item and moves on. The path and attribute come with the part that
  // closes the item.
  g_fakes[ROM].attest = {{0, TAV_HOOK_AGAIN, "", "", "part1"},
                         {0, TAV_HOOK_AGAIN, "", "", "part2"},
                         {0, TAV_HOOK_LAST, "/rom", "r-x", "part3"}};
  g_fakes[FSCAN].attest = {{0, TAV_HOOK_MORE, "/a", "rw-", "A"}, {0, TAV_HOOK_LAST, "/b", "rw-", "B"}};
  tav_session_t *session = open_session();
  // No info cycle has run yet and one would be due, but the waiting job goes first: no info hook
  // shows up among the calls.
  send_attest(42);

  // Calls 2 and 3 publish nothing because ROM's item is still open. Call 4 closes it, 5 and 6
  // publish one FSCAN item each, and 7 sends the end report. Hook calls stand still in steps 1 and
  // 7, where the service has no attest hook.
  const size_t published_after[] = {0, 0, 0, 1, 2, 3, 4};
  const size_t calls_after[] = {0, 1, 2, 3, 4, 5, 5};
  for (int i = 0; i < 7; i++) {
    step(1);
    EXPECT_EQ(g_published.size(), published_after[i]) << "call " << i + 1;
    EXPECT_EQ(g_hook_calls.size(), calls_after[i]) << "call " << i + 1;
  }
  // The number is the status passed in. FSCAN begins with 0 although ROM left another value, so
  // the status starts over with each service.
  EXPECT_EQ(g_hook_calls, (Calls{"ROM.attest(0)", "ROM.attest(1)", "ROM.attest(1)",
                                 "FSCAN.attest(0)", "FSCAN.attest(2)"}));
  EXPECT_EQ(session->step, TAV_STEP_IDLE);
  EXPECT_EQ(tav_job_load(session), TAV_JOB_NONE);
  EXPECT_EQ(report(3).which_data, Message_ats_end_tag);
  // The total counts items, not hook calls: five calls made three items.
  EXPECT_EQ(report(3).data.ats_end.total, 3u);
  // The ROM item is the three parts hashed as one.
  EXPECT_EQ(report(0).data.ats_fil.sum, daemon_hex(openssl_sha1("part1part2part3")));
}

// An agent may send its next command the moment it has a job's end report: the job is
// cleared before that report leaves, so the command is taken, not dropped as "in processing".
tav_session_t *g_answering_session = nullptr;
// Runs as the publish callback inside tav_stepping, so tav_on_message is entered while the step
// that sent the report is still on the stack. The session must already be ready for a new job at
// that point.
int answer_end_with_next_command(const char *topic, const uint8_t *data, unsigned long length, void *user) {
  capture_publish(topic, data, length, user);
  Message m;
  memset(&m, 0, sizeof m);
  if (!nanopb_decode(std::string(reinterpret_cast<const char *>(data), length), &m)) return 0;
  if (m.which_data == Message_ats_end_tag || m.which_data == Message_mes_end_tag) {
    const std::string next = command_bytes(Message_ats_cmd_tag, 0, 99);
    tav_on_message(g_answering_session, reinterpret_cast<const uint8_t *>(next.data()), next.size());
  }
  return 0;
}

TEST_F(StepTest, ACommandSentOnTheEndReportIsTaken) {
  for (const bool attest : {true, false}) {
    SCOPED_TRACE(attest ? "attest" : "measure");
    fakes_reset();
    g_published.clear();
    fakes_daemon_layout();
    g_fakes[ROM].attest = {{0, TAV_HOOK_LAST, "/rom", "r-x", "code"}};
    g_fakes[FSCAN].attest = {{0, TAV_HOOK_LAST, "/a", "rw-", "A"}};
    g_fakes[ROM].measure = {{0, TAV_HOOK_LAST, "", "", "code"}};
    g_fakes[FSCAN].measure = {{0, TAV_HOOK_LAST, "", "", "A"}};
    tav_session_t *session = open_session();
    g_answering_session = session;
    // Changing the callback clears the connected flag, so the link has to be reported up again.
    tav_connection(session, answer_end_with_next_command, &g_publish_token);
    tav_on_connected(session);
    if (attest) send_attest(42);
    else send_measure(42);
    // Cleared after the first command, so a "dropped" line found later can come only from the
    // answer to the end report.
    log_.clear();
    const auto ended = [] {
      for (const Published &p : g_published) {
        Message m;
        memset(&m, 0, sizeof m);
        if (nanopb_decode(p.bytes, &m) && (m.which_data == Message_ats_end_tag || m.which_data == Message_mes_end_tag))
          return true;
      }
      return false;
    };
    // Stops right after the step that sent the end report, with the new command taken but not yet
    // run. Stepping on would finish that job too and draw yet another command. The bound of 10
    // turns a job that does not end into a failure instead of a hang.
    for (int i = 0; i < 10 && !ended(); i++) step(1);
    ASSERT_TRUE(ended());
    EXPECT_FALSE(log_.has("TAV command is in processing, so a incoming command dropped.\n"));
    // The answer is an attest command with id 99 in both rounds, so the old job 42 cannot be
    // mistaken for it.
    EXPECT_EQ(tav_job_load(session), TAV_JOB_ATTEST);
    EXPECT_EQ(session->cmd_id, 99u);
    tav_final(session);
  }
}

TEST_F(StepTest, HookIsCalledAgainWithTheStatusItLeft) {
  // With result 0, a status other than MORE or LAST acts like AGAIN, unknown values such as 7 and
  // -4 included. Nothing is published and the hook gets the value back unchanged, so a service can
  // use its own values to remember where it was.
  for (int left : {TAV_HOOK_AGAIN, TAV_HOOK_FIRST, 7, -4}) {
    fakes_reset();
    fakes_daemon_layout();
    g_fakes[ROM].attest = {{0, left, "", "", ""}, {0, TAV_HOOK_LAST, "/r", "", "r"}};
    g_fakes[FSCAN].has_attest = false;
    fakes_install(4);
    open_session();
    send_attest(1);
    step(2);  // SYS passed over, ROM answers `left`
    EXPECT_TRUE(g_published.empty()) << left;
    step(1);
    EXPECT_EQ(g_hook_calls, (Calls{"ROM.attest(0)", "ROM.attest(" + std::to_string(left) + ")"}));
    EXPECT_EQ(g_published.size(), 1u) << left;
  }
}

TEST_F(StepTest, AttestErrorAbandonsTheRunAndTheJobRunsAgainFromTheStart) {
  fakes_daemon_layout();
  g_fakes[ROM].attest = {{0, TAV_HOOK_MORE, "/r1", "", "r1"}, {-5, TAV_HOOK_AGAIN, "", "", ""},
                         {0, TAV_HOOK_LAST, "/r2", "", "r2"}};
  g_fakes[FSCAN].attest = {{0, TAV_HOOK_LAST, "/f", "", "f"}};
  tav_session_t *session = open_session();
  send_attest(7);

  step(2);
  ASSERT_EQ(g_published.size(), 1u);
  // The hook's result goes to the caller unchanged and the run falls back to idle, but the job
  // stays loaded, and that is what makes the next step start it again.
  EXPECT_EQ(tav_stepping(session, kT0), -5);
  EXPECT_TRUE(log_.has("service ROM attest error, err code: -5\n"));
  EXPECT_EQ(session->step, TAV_STEP_IDLE);
  EXPECT_EQ(tav_job_load(session), TAV_JOB_ATTEST);

  step(4);  // SYS, ROM, FSCAN, NETFILTER with the end report
  // The third ROM call gets 0, not the 2 left before the error: the new run does not resume in the
  // middle of a service.
  EXPECT_EQ(g_hook_calls, (Calls{"ROM.attest(0)", "ROM.attest(2)", "ROM.attest(0)", "FSCAN.attest(0)"}));
  // The item "/r1" of the abandoned run has already gone out and is not taken back, so the
  // receiver sees it before the two items and the end report of the new run.
  ASSERT_EQ(g_published.size(), 4u);
  EXPECT_STREQ(report(1).data.ats_fil.path, "/r2");
  const Message end = report(3);
  EXPECT_EQ(end.data.ats_end.total, 2u);
  // The sum hashes the raw 20-byte digests of the items one after the other. Neither it nor the
  // total contains "r1", so both start over with the run.
  EXPECT_EQ(std::string(end.data.ats_end.sum),
            "file:" + daemon_hex(openssl_sha1(openssl_sha1("r2") + openssl_sha1("f"))));
  EXPECT_EQ(tav_job_load(session), TAV_JOB_NONE);
}

TEST_F(StepTest, MeasureErrorAbandonsTheRunAndTheJobRunsAgainWithFreshSums) {
  fakes_daemon_layout();
  g_fakes[ROM].measure = {{0, TAV_HOOK_LAST, "", "", "m1"}, {0, TAV_HOOK_LAST, "", "", "m1"}};
  g_fakes[FSCAN].measure = {{-3, TAV_HOOK_LAST, "", "", "junk"}, {0, TAV_HOOK_LAST, "", "", "m2"}};
  tav_session_t *session = open_session();
  // Eight different bytes make the order visible: the mac hashes the id low byte first, 08 07 and
  // so on to 01.
  const uint64_t id = 0x0102030405060708ull;
  send_measure(id);

  step(2);
  EXPECT_EQ(tav_stepping(session, kT0), -3);
  EXPECT_TRUE(log_.has("service FSCAN attest error, err code: -3\n"));
  EXPECT_EQ(tav_job_load(session), TAV_JOB_MEASURE);
  // ROM had finished without error, yet nothing has left: measure results are held until the whole
  // run is through, while attest items go out one by one.
  EXPECT_TRUE(g_published.empty());

  step(4);
  EXPECT_EQ(g_hook_calls, (Calls{"ROM.measure(0)", "FSCAN.measure(0)", "ROM.measure(0)",
                                 "FSCAN.measure(0)"}));
  ASSERT_EQ(g_published.size(), 2u);
  const Message result = report(0);
  // The sum covers the digests of the services, the mac the id and then their raw data in one
  // stream. Leftovers of the failed run, a second "m1" or "junk", would change both.
  EXPECT_EQ(std::string(result.data.mes_fil.sum),
            daemon_hex(openssl_sha1(openssl_sha1("m1") + openssl_sha1("m2"))));
  EXPECT_EQ(std::string(result.data.mes_fil.mac), daemon_hex(openssl_sha1(le64(id) + "m1m2")));
}

// Steps through one run of the pending job: until a hook fails (its result) or the job
// has ended (0).
int run_job(tav_session_t *session) {
  // Far more steps than a run over the four services needs here, so a run that gets stuck fails
  // the test instead of looping.
  for (int i = 0; i < 20; i++) {
    const int result = tav_stepping(session, kT0);
    if (result != 0) return result;
    // Both conditions are needed: a session can be idle with its job still loaded, as it is after
    // an abandoned run or between an info cycle and the job.
    if (session->step == TAV_STEP_IDLE && tav_job_load(session) == TAV_JOB_NONE) return 0;
  }
  ADD_FAILURE() << "the run neither failed nor ended";
  return 0;
}

TEST_F(StepTest, JobWhoseRunsFailThreeTimesInARowIsDropped) {
  struct Case {
    uint32_t job;
    const char *line;
  };
  for (const Case c : {Case{TAV_JOB_ATTEST, "attest job of command 0x7 dropped after 3 failed runs\n"},
                       Case{TAV_JOB_MEASURE, "measure job of command 0x7 dropped after 3 failed runs\n"}}) {
    SCOPED_TRACE(c.job);
    fakes_reset();
    fakes_daemon_layout();
    // ROM succeeds in each run and FSCAN fails, so every run gets past one service before it is
    // abandoned.
    g_fakes[ROM].otherwise = FakeStep{0, TAV_HOOK_LAST, "/r", "", "r"};
    g_fakes[FSCAN].otherwise = FakeStep{-1, TAV_HOOK_AGAIN, "", "", ""};
    tav_session_t *session = open_session();
    c.job == TAV_JOB_ATTEST ? send_attest(7) : send_measure(7);

    for (int run = 1; run <= 3; run++) {
      SCOPED_TRACE(run);
      EXPECT_EQ(tav_job_load(session), c.job);
      EXPECT_EQ(run_job(session), -1);
      // The first two failures leave the job loaded without this line; the third logs it and
      // clears the job.
      EXPECT_EQ(log_.has(c.line), run == 3);
    }
    EXPECT_EQ(tav_job_load(session), TAV_JOB_NONE);
    EXPECT_EQ(session->step, TAV_STEP_IDLE);
    // The ROM items of the three runs, no end report.
    EXPECT_EQ(g_published.size(), c.job == TAV_JOB_ATTEST ? 3u : 0u);

    // The next command is taken, and runs from the start with a count of its own.
    log_.clear();
    send_attest(8);
    EXPECT_FALSE(log_.has("TAV command is in processing, so a incoming command dropped.\n"));
    EXPECT_EQ(tav_job_load(session), TAV_JOB_ATTEST);
    EXPECT_EQ(run_job(session), -1);
    // Still loaded after one failed run, so the count started again at zero; carried over, it
    // would have dropped this job at once.
    EXPECT_EQ(tav_job_load(session), TAV_JOB_ATTEST);
  }
}

TEST_F(StepTest, OnlyFailedRunsInARowCount) {
  fakes_daemon_layout();
  g_fakes[ROM].otherwise = FakeStep{0, TAV_HOOK_LAST, "/r", "", "r"};
  const FakeStep fail{-1, TAV_HOOK_AGAIN, "", "", ""}, ok{0, TAV_HOOK_LAST, "/f", "", "f"};
  // Two jobs, each ending after two failed runs: the first one's count does not carry over.
  g_fakes[FSCAN].attest = {fail, fail, ok, fail, fail, ok};
  tav_session_t *session = open_session();
  for (uint64_t id : {21, 22}) {
    SCOPED_TRACE(id);
    g_published.clear();
    send_attest(id);
    EXPECT_EQ(run_job(session), -1);
    EXPECT_EQ(run_job(session), -1);
    EXPECT_EQ(tav_job_load(session), TAV_JOB_ATTEST);
    EXPECT_EQ(run_job(session), 0);
    ASSERT_FALSE(g_published.empty());
    const Message end = report(g_published.size() - 1);
    ASSERT_EQ(end.which_data, Message_ats_end_tag);
    EXPECT_EQ(end.data.ats_end.cmd, id);
    // The items of the successful run alone, one from ROM and one from FSCAN; the ROM items
    // published by the two failed runs are not counted.
    EXPECT_EQ(end.data.ats_end.total, 2u);
  }
  EXPECT_EQ(log_.text().find("dropped after"), std::string::npos) << log_.text();
}

TEST_F(StepTest, InfoErrorAbandonsTheCycleUntilTheNextPeriod) {
  struct Case {
    int result;
    const char *text;
  };
  // A plain error code, -1 made an error by its text, and a positive result: anything but 0 ends
  // the cycle, except -1 with an empty text.
  for (Case c : {Case{-7, ""}, Case{-1, "half a text"}, Case{3, "x"}}) {
    fakes_reset();
    fakes_daemon_layout();
    g_fakes[SYS].info = {{c.result, TAV_HOOK_LAST, c.text, "", ""}};
    tav_session_t *session = open_session();
    EXPECT_EQ(tav_stepping(session, kT0), c.result);
    EXPECT_TRUE(log_.has("service SYS info error, err code: " + std::to_string(c.result)));
    EXPECT_EQ(session->step, TAV_STEP_IDLE);
    EXPECT_TRUE(g_published.empty());
    // Exactly one period later is not yet due, so the hook count stays at 1. The failed cycle had
    // stored its start time, which keeps a failing info hook from being retried at each step.
    step(1, kT0 + TAV_INFO_PERIOD_MS);  // measured from the abandoned cycle's start
    EXPECT_EQ(g_hook_calls.size(), 1u);
  }
}

TEST_F(StepTest, JobAcceptedDuringAnInfoCycleStartsAfterIt) {
  fakes_daemon_layout();
  g_fakes[SYS].info = {{0, TAV_HOOK_LAST, "s", "", ""}};
  g_fakes[NETFILTER].info = {kNothingToReport};
  g_fakes[ROM].measure = {{0, TAV_HOOK_LAST, "", "", "m"}};
  g_fakes[FSCAN].measure = {{0, TAV_HOOK_LAST, "", "", "n"}};
  tav_session_t *session = open_session();

  step(1);
  send_measure(99);
  step(3);  // ROM, FSCAN passed over, NETFILTER with nothing: the cycle ends
  EXPECT_EQ(g_hook_calls, (Calls{"SYS.info(0)", "NETFILTER.info(0)"}));
  EXPECT_EQ(session->step, TAV_STEP_IDLE);

  step(1);  // the job starts: SYS has no measure hook
  EXPECT_EQ(session->step, TAV_STEP_MEASURE);
  // ROM, FSCAN and the pass over NETFILTER. That last step sends both the result and the end
  // report, which takes the count from one to three.
  step(3);
  EXPECT_EQ(g_hook_calls, (Calls{"SYS.info(0)", "NETFILTER.info(0)", "ROM.measure(0)",
                                 "FSCAN.measure(0)"}));
  ASSERT_EQ(g_published.size(), 3u);  // the device report, then the result and the end
  EXPECT_EQ(report(1).which_data, Message_mes_fil_tag);
  EXPECT_EQ(report(2).which_data, Message_mes_end_tag);
}

// When the next step has work: at once while anything is in hand, else when the next
// info cycle falls due, by the same rule as the machine's own.
TEST_F(StepTest, NextStepIsNowWithWorkInHandElseTheNextInfoCycle) {
  struct Case {
    const char *name;
    int cycle_steps;   // steps of the first cycle made at kT0 (4 end it)
    bool command;      // an attest command taken in afterwards
    int job_steps;     // steps of that job made
    int64_t delta;     // now, from kT0
    uint64_t next_ms;
  };
  const Case cases[] = {
      {"before the first cycle", 0, false, 0, 0, 0},
      {"during a cycle", 1, false, 0, 0, 0},
      {"right after a cycle", 4, false, 0, 0, TAV_INFO_PERIOD_MS + 1},
      {"a second later", 4, false, 0, 1000, TAV_INFO_PERIOD_MS + 1 - 1000},
      {"at the period", 4, false, 0, TAV_INFO_PERIOD_MS, 1},
      {"past the period", 4, false, 0, TAV_INFO_PERIOD_MS + 1, 0},
      {"clock gone back", 4, false, 0, -1, 0},
      {"command pending", 4, true, 0, 1000, 0},
      {"command pending during a cycle", 1, true, 0, 0, 0},
      {"job under way", 4, true, 2, 1000, 0},
      {"job ended", 4, true, 4, 1000, TAV_INFO_PERIOD_MS + 1 - 1000},
  };
  for (const Case &c : cases) {
    fakes_reset();
    fakes_daemon_layout();
    g_fakes[SYS].otherwise = FakeStep{0, TAV_HOOK_LAST, "s", "", ""};
    g_fakes[NETFILTER].otherwise = kNothingToReport;
    g_fakes[ROM].attest = {{0, TAV_HOOK_LAST, "", "", "r"}};
    g_fakes[FSCAN].attest = {{0, TAV_HOOK_LAST, "/f", "", "f"}};
    tav_session_t *session = open_session();
    step(c.cycle_steps);
    if (c.command) send_attest(5);
    step(c.job_steps, kT0 + 1000);
    EXPECT_EQ(tav_next_step_ms(session, kT0 + static_cast<uint64_t>(c.delta)), c.next_ms) << c.name;
  }
}

// Waking when the cycle is due, not a millisecond before, starts it.
TEST_F(StepTest, NextStepTimeIsWhenTheMachineStartsTheCycle) {
  fakes_daemon_layout();
  g_fakes[SYS].otherwise = FakeStep{0, TAV_HOOK_LAST, "s", "", ""};
  g_fakes[NETFILTER].otherwise = kNothingToReport;
  tav_session_t *session = open_session();
  step(4);
  const uint64_t now = kT0 + 12345;
  const uint64_t due = now + tav_next_step_ms(session, now);
  g_hook_calls.clear();
  step(1, due - 1);
  EXPECT_TRUE(g_hook_calls.empty());
  step(1, due);
  EXPECT_EQ(g_hook_calls, Calls{"SYS.info(0)"});
}

TEST_F(StepTest, NextStepOfABadSessionIsNow) {
  tav_session_t foreign;
  memset(&foreign, 0, sizeof foreign);
  EXPECT_EQ(tav_next_step_ms(nullptr, kT0), 0u);
  EXPECT_EQ(tav_next_step_ms(&foreign, kT0), 0u);
}

TEST_F(StepTest, AStepValueOutsideTheStatesIsRefused) {
  fakes_daemon_layout();
  tav_session_t *session = open_session();
  // Set by hand to a value that is no state. The call runs no hook and puts the step back to idle,
  // so the session can go on with the next call.
  session->step = 7;
  EXPECT_EQ(tav_stepping(session, kT0), -1);
  EXPECT_TRUE(log_.has("invalid tav step status, 7\n"));
  EXPECT_EQ(session->step, TAV_STEP_IDLE);
  EXPECT_TRUE(g_hook_calls.empty());
}

TEST_F(StepTest, RefusesBadSessions) {
  fakes_daemon_layout();
  open_session();
  // With its magic zeroed it is a readable record that is no session. Stepping reports such a
  // pointer with -2 and returns, where tav_connection and the link calls stop the caller.
  tav_session_t foreign;
  memset(&foreign, 0, sizeof foreign);
  char line[64];
  // The log line holds the address of the record, so the expected text is built at run time; a
  // null session reads 0x0.
  snprintf(line, sizeof line, "invalid session, 0x%lx",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&foreign)));
  EXPECT_EQ(tav_stepping(nullptr, kT0), -2);
  EXPECT_EQ(tav_stepping(&foreign, kT0), -2);
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"invalid session, 0x0", "", line, ""}));
  EXPECT_TRUE(g_hook_calls.empty());
}

TEST_F(StepTest, EmptyTableEndsEveryCycleAndJobAtOnce) {
  fakes_install(0);
  tav_session_t *session = open_session();
  step(1);
  EXPECT_EQ(session->step, TAV_STEP_IDLE);
  // The start time is stored even with no service to ask; otherwise a new cycle would be due at
  // each call.
  EXPECT_EQ(session->last_info_ms, kT0);
  EXPECT_TRUE(g_published.empty());

  send_attest(9);
  step(1);
  ASSERT_EQ(g_published.size(), 1u);
  EXPECT_EQ(report(0).data.ats_end.total, 0u);
  // SHA-1 of no data, in the daemon's digits: its table swaps 5 and 6, so the usual 5e6b and 3255
  // read 6e5b and 3266 here.
  EXPECT_STREQ(report(0).data.ats_end.sum, "file:da39a3ee6e5b4b0d3266bfef96501890afd80709");
  EXPECT_EQ(tav_job_load(session), TAV_JOB_NONE);

  send_measure(10);
  step(1);
  // The attest end report from before, then the measure result and its end report, both from one
  // step.
  ASSERT_EQ(g_published.size(), 3u);
  EXPECT_EQ(std::string(report(1).data.mes_fil.sum), daemon_hex(openssl_sha1("")));
  // Without services the mac covers just the eight bytes of the command id.
  EXPECT_EQ(std::string(report(1).data.mes_fil.mac), daemon_hex(openssl_sha1(le64(10))));
  // Counts the one result message, which is sent even when no service was measured; an attest job
  // over the same table reports 0.
  EXPECT_EQ(report(2).data.mes_end.total, 1u);
  EXPECT_EQ(tav_job_load(session), TAV_JOB_NONE);
}

// The step budget's clock, which the test moves on by a fixed amount at every reading.
uint64_t g_budget_now_us = 0;
uint64_t g_budget_advance_us = 0;
uint64_t budget_clock(void) {
  const uint64_t now = g_budget_now_us;
  g_budget_now_us += g_budget_advance_us;
  return now;
}

// A step budget changes the pace only: the same hook calls in the same order and the same
// reports, byte for byte, in as many steps as the caller's clock allows. Info cycles keep
// one hook call a step.
class StepBudgetTest : public CoreTest {
 protected:
  struct Run {
    Calls calls;
    std::vector<std::string> reports;
    int steps = 0;
  };

  // The job run in steps of budget_ms on the test's clock (none when advance_us is
  // negative).
  Run run_job(bool measure, int32_t budget_ms, int64_t advance_us) {
    settings_.step_budget_ms = budget_ms;
    fakes_reset();
    fakes_daemon_layout();
    g_fakes[SYS].info = {{0, TAV_HOOK_LAST, "uptime: 5", "", ""}};
    g_fakes[NETFILTER].info = {kNothingToReport};
    auto &rom = measure ? g_fakes[ROM].measure : g_fakes[ROM].attest;
    auto &fscan = measure ? g_fakes[FSCAN].measure : g_fakes[FSCAN].attest;
    rom = {{0, TAV_HOOK_AGAIN, "", "", "ro"}, {0, TAV_HOOK_LAST, "/rom", "type:2", "m"}};
    fscan = {{0, TAV_HOOK_MORE, "/a", "mode:1", "a"}, {0, TAV_HOOK_AGAIN, "", "", "b1"},
             {0, TAV_HOOK_MORE, "/b", "mode:2", "b2"}, {0, TAV_HOOK_LAST, "", "", ""}};
    open_session();
    g_budget_now_us = 5000000;
    g_budget_advance_us = advance_us < 0 ? 0 : static_cast<uint64_t>(advance_us);
    tav_step_clock(session_, advance_us < 0 ? nullptr : budget_clock);
    step(4);  // the info cycle
    Run run;
    EXPECT_EQ(g_hook_calls.size(), 2u);
    g_hook_calls.clear();
    g_published.clear();
    if (measure) send_measure(77); else send_attest(77);
    while (tav_job_load(session_) != TAV_JOB_NONE && run.steps < 100) {
      EXPECT_EQ(tav_stepping(session_, kT0), 0);
      run.steps++;
    }
    run.calls = g_hook_calls;
    for (const Published &p : g_published) run.reports.push_back(p.bytes);
    return run;
  }
};

struct BudgetCase {
  const char *name;
  int32_t budget_ms;
  int64_t advance_us;  // the clock's move at every reading; negative: no clock
  int steps;           // of the job's eight units
};

void PrintTo(const BudgetCase &c, std::ostream *os) { *os << c.name; }

class StepBudget : public StepBudgetTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(StepBudget, SameCallsAndReportsInTheStepsTheClockAllows) {
  const BudgetCase &c = GetParam();
  for (bool measure : {false, true}) {
    SCOPED_TRACE(measure);
    const Run paced = run_job(measure, 0, 1000);
    EXPECT_EQ(paced.steps, 8);  // one hook call (or pass-over) a step
    EXPECT_EQ(paced.reports.size(), measure ? 2u : 5u);
    const Run budgeted = run_job(measure, c.budget_ms, c.advance_us);
    EXPECT_EQ(budgeted.calls, paced.calls);
    EXPECT_EQ(budgeted.reports, paced.reports);
    EXPECT_EQ(budgeted.steps, c.steps);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, StepBudget,
    ::testing::Values(
        // The budget is spent at the first look: one unit a step, as without a budget.
        BudgetCase{"SpentAtOnce", 1, 1000, 8},
        // Half of it a unit: two units a step.
        BudgetCase{"TwoUnitsAStep", 10, 5000, 4},
        // A clock that stands still never ends the budget: the whole job in one step.
        BudgetCase{"ClockStandsStill", TAV_STEP_BUDGET_MAX_MS, 0, 1},
        // Without the caller's clock there is no budget.
        BudgetCase{"NoClock", TAV_STEP_BUDGET_MAX_MS, -1, 8}),
    [](const ::testing::TestParamInfo<BudgetCase> &p) { return p.param.name; });

TEST_F(StepBudgetTest, InfoCycleStaysOneHookCallAStep) {
  settings_.step_budget_ms = TAV_STEP_BUDGET_MAX_MS;
  fakes_daemon_layout();
  g_fakes[SYS].info = {{0, TAV_HOOK_LAST, "uptime: 5", "", ""}};
  g_fakes[NETFILTER].info = {{0, TAV_HOOK_MORE, "flow a", "", ""}, {0, TAV_HOOK_LAST, "flow b", "", ""}};
  open_session();
  g_budget_advance_us = 0;  // a budget that never ends
  tav_step_clock(session_, budget_clock);
  step(1);
  EXPECT_EQ(g_hook_calls.size(), 1u);
  EXPECT_EQ(g_published.size(), 1u);
}

}  // namespace
