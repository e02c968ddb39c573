// Command intake: what it does with every refusal, the two accepted commands, and commands
// that arrive while a job exists.
#include "core_fixture.h"

namespace {

using IntakeTest = CoreTest;

// An id that no payload in the refusal tests carries (they use 77 and 99). It is stored in cmd_id
// first, so an unchanged cmd_id shows that a refused command wrote nothing into the session.
constexpr uint64_t kSentinel = 0x5e5e5e5eull;

TEST_F(IntakeTest, RefusesBadSessionsAndPayloads) {
  fakes_daemon_layout();
  tav_session_t *session = open_session();
  // Zeroed and never opened, so it stands for a pointer to something that is not a live session;
  // it must be refused just as null is.
  tav_session_t foreign;
  memset(&foreign, 0, sizeof foreign);
  const std::string command = command_bytes(Message_ats_cmd_tag, 0, 77);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(command.data());

  struct Case {
    tav_session_t *session;
    const uint8_t *payload;
    size_t length;
    tav_intake_t result;
  };
  // The first two rows pair a well-formed attest command with a bad session, so only the session
  // can cause the refusal. The last two test the halves of the payload check apart: null data with
  // length 5, then real data with length 0.
  const Case cases[] = {
      {nullptr, bytes, command.size(), TAV_INTAKE_NO_SESSION},
      {&foreign, bytes, command.size(), TAV_INTAKE_NO_SESSION},
      {session, nullptr, 5, TAV_INTAKE_NO_PAYLOAD},
      {session, bytes, 0, TAV_INTAKE_NO_PAYLOAD},
  };
  session->cmd_id = kSentinel;
  // The checks read the opened session in the null and foreign rows too: a command sent to the
  // wrong place must not start a job here.
  for (const Case &c : cases) {
    EXPECT_EQ(tav_on_message(c.session, c.payload, c.length), c.result) << tav_intake_str(c.result);
    EXPECT_EQ(tav_job_load(session), TAV_JOB_NONE);
    EXPECT_EQ(session->cmd_id, kSentinel);
  }
}

TEST_F(IntakeTest, RefusesPayloadsThatAreNotAValidCommand) {
  fakes_daemon_layout();
  tav_session_t *session = open_session();
  struct Case {
    const char *what;
    std::string payload;
    tav_intake_t result;
  };
  // The first three fail in the decoder. 0x18 is field 3 as a varint, but 0xff promises another
  // byte that never comes; 0x0f is field 1 with wire type 7, which protobuf does not have; 0x2a
  // opens field 5 with length 5 and one byte follows. The next three decode well but hold no
  // command, and the last two are commands whose type is not 0.
  const Case cases[] = {
      {"truncated varint", std::string("\x18\xff", 2), TAV_INTAKE_UNDECODABLE},
      {"bad wire type", std::string("\x0f\x01", 2), TAV_INTAKE_UNDECODABLE},
      {"member longer than the payload", std::string("\x2a\x05\x08", 3), TAV_INTAKE_UNDECODABLE},
      {"header only", pb_varint_field(1, 1) + pb_varint_field(3, 99), TAV_INTAKE_UNKNOWN_COMMAND},
      {"report member", pb_varint_field(3, 99) + pb_bytes_field(4, ""), TAV_INTAKE_UNKNOWN_COMMAND},
      {"end report member", pb_bytes_field(6, pb_varint_field(2, 3)), TAV_INTAKE_UNKNOWN_COMMAND},
      {"attest type 1", command_bytes(Message_ats_cmd_tag, 1, 99), TAV_INTAKE_UNSUPPORTED_TYPE},
      {"measure type 7", command_bytes(Message_mes_cmd_tag, 7, 99), TAV_INTAKE_UNSUPPORTED_TYPE},
  };
  session->cmd_id = kSentinel;
  for (const Case &c : cases) {
    EXPECT_EQ(send(c.payload), c.result) << c.what;
    EXPECT_EQ(tav_job_load(session), TAV_JOB_NONE) << c.what;
    EXPECT_EQ(session->cmd_id, kSentinel) << c.what;
  }
}

// The log's own contract: a refusal is on record, once, with its text and its values.
TEST_F(IntakeTest, EachKindOfRefusalIsLoggedOnceWithItsText) {
  fakes_daemon_layout();
  tav_session_t *session = open_session();
  const std::string command = command_bytes(Message_ats_cmd_tag, 0, 77);
  log_.clear();
  tav_on_message(nullptr, reinterpret_cast<const uint8_t *>(command.data()), command.size());
  // A message ends with its own newline, which shows up here as the empty entry after it.
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"Invalid session 0x0", ""}));
  struct Case {
    std::string payload;
    std::string line;
  };
  // One row for each stage that can refuse: the decoder, whose own error text ends the line, then
  // the member number, then the type value.
  const Case cases[] = {
      {std::string("\x2a\x05\x08", 3), "decode failed: parent stream too short"},
      {pb_bytes_field(6, pb_varint_field(2, 3)), "unknown command: 6"},
      {command_bytes(Message_mes_cmd_tag, 7, 99), "not support type: 7"},
  };
  for (const Case &c : cases) {
    log_.clear();
    send(c.payload);
    // Comparing the whole list, not searching it, is what makes a repeated or extra line fail.
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{c.line, ""})) << c.line;
  }
  EXPECT_EQ(tav_job_load(session), TAV_JOB_NONE);
}

TEST_F(IntakeTest, AcceptsAttestAndMeasureCommands) {
  fakes_daemon_layout();
  struct Case {
    int member;
    uint32_t job;
  };
  // The session is opened anew for each command; otherwise the second would meet the first one's
  // pending job and come back as TAV_INTAKE_BUSY.
  for (Case c : {Case{Message_mes_cmd_tag, TAV_JOB_MEASURE}, Case{Message_ats_cmd_tag, TAV_JOB_ATTEST}}) {
    tav_session_t *session = open_session();
    // Wider than 32 bits, so a cut id would show, and different for each member: for measure,
    // member 11, it is 0x18c2b3d4e6a.
    const uint64_t time_ms = 0x18c2b3d4e5full + static_cast<uint64_t>(c.member);
    EXPECT_EQ(send(command_bytes(c.member, 0, time_ms, 3, 9)), TAV_INTAKE_TAKEN);
    EXPECT_EQ(tav_job_load(session), c.job);
    EXPECT_EQ(session->cmd_id, time_ms);
    char time_line[64];
    snprintf(time_line, sizeof time_line, "ats_cmd - time_ms: 0x%lx", static_cast<unsigned long>(time_ms));
    // A measure command is logged under the ats_cmd prefix as well; the which_data line is what
    // tells the two apart.
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{
                                   "ats_cmd - domain: 3", "",
                                   "ats_cmd - code: 9", "",
                                   time_line, "",
                                   "ats_cmd - which_data: " + std::to_string(c.member), "",
                               }));
    EXPECT_EQ(session->step, TAV_STEP_IDLE);  // the job starts at the next step
  }
}

TEST_F(IntakeTest, IgnoresUnknownFields) {
  fakes_daemon_layout();
  tav_session_t *session = open_session();
  // Unknown fields of both kinds, varint and length-delimited, stand around the known ones and
  // inside the command member. The command gives no type, which reads as 0 and is accepted.
  const std::string payload = pb_varint_field(9, 4) + pb_varint_field(3, 1234) +
                              pb_bytes_field(19, "junk") +
                              pb_bytes_field(11, pb_varint_field(5, 1) + pb_bytes_field(6, "x"));
  EXPECT_EQ(send(payload), TAV_INTAKE_TAKEN);
  EXPECT_EQ(tav_job_load(session), TAV_JOB_MEASURE);
  EXPECT_EQ(session->cmd_id, 1234u);
}

TEST_F(IntakeTest, DropsCommandsWhileAJobIsPendingOrRunning) {
  fakes_daemon_layout();
  // Each job here has two items, so a point exists where the job is running with one item out and
  // one still to come.
  g_fakes[ROM].attest = {{0, TAV_HOOK_LAST, "/rom", "a", "rom"}};
  g_fakes[FSCAN].attest = {{0, TAV_HOOK_LAST, "/f", "b", "f"}};
  tav_session_t *session = open_session();
  const char *dropped = "TAV command is in processing, so a incoming command dropped.";

  EXPECT_EQ(send_attest(100), TAV_INTAKE_TAKEN);
  log_.clear();
  EXPECT_EQ(send_measure(200), TAV_INTAKE_BUSY);  // pending, not started yet
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{dropped, ""}));
  EXPECT_EQ(tav_job_load(session), TAV_JOB_ATTEST);
  EXPECT_EQ(session->cmd_id, 100u);

  step(2);  // running: SYS passed over, ROM item
  ASSERT_EQ(session->step, TAV_STEP_ATTEST);
  EXPECT_EQ(send_attest(300), TAV_INTAKE_BUSY);
  // The reports take their cmd from this field, so a dropped command that overwrote it would put
  // the remaining items under the wrong id.
  EXPECT_EQ(session->cmd_id, 100u);

  step(2);  // FSCAN item, NETFILTER passed over and the end report
  ASSERT_EQ(tav_job_load(session), TAV_JOB_NONE);
  ASSERT_EQ(g_published.size(), 3u);
  // Item 0 was sent before command 300 was dropped and item 1 after it; both must still name 100.
  for (size_t i = 0; i < 2; i++) EXPECT_EQ(report(i).data.ats_fil.cmd, 100u);
  EXPECT_EQ(report(2).data.ats_end.cmd, 100u);

  EXPECT_EQ(send_measure(400), TAV_INTAKE_TAKEN);  // the job is over: accepted again
  EXPECT_EQ(tav_job_load(session), TAV_JOB_MEASURE);
  EXPECT_EQ(session->cmd_id, 400u);
}

// ---- Answers at once, and the agent's cancel ---------------------------------------------

Message decoded_reply(const tav_reply_t &reply) {
  Message m;
  memset(&m, 0, sizeof m);
  // A length of 0 means there is no reply. These are EXPECT checks because ASSERT only works in
  // functions returning void; after a failure the caller still gets a message, zeroed except for
  // what was decoded.
  EXPECT_GT(reply.length, 0u);
  EXPECT_TRUE(nanopb_decode(std::string(reinterpret_cast<const char *>(reply.data), reply.length), &m));
  return m;
}

// An id of 0 leaves field 1 out, and the empty member then means whichever job exists. For 100 the
// bytes are fa 01 02 08 64, for 0 they are fa 01 00.
std::string cancel_bytes(uint64_t cmd) { return pb_bytes_field(31, cmd ? pb_varint_field(1, cmd) : std::string()); }
// The member has no content; its presence alone is the question. The bytes are 92 02 00.
const std::string kJobQuery = pb_bytes_field(34, "");

class AnswerTest : public IntakeTest {
 protected:
  // Goes to tav_take_command() directly because these tests need the reply it fills in. It works
  // on the fixture's session, so open_session() has to come first.
  tav_intake_t take(const std::string &payload, tav_reply_t *reply) {
    return tav_take_command(session_, reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), reply);
  }
  // Jobs of two items, ROM's and FSCAN's, one step each after SYS's slot.
  void two_items() {
    // The otherwise step answers attest and measure hooks alike and is not used up, so a test can
    // run several jobs in a row without filling the fakes again.
    fakes_daemon_layout();
    g_fakes[ROM].otherwise = FakeStep{0, TAV_HOOK_LAST, "/rom", "a", "rom"};
    g_fakes[FSCAN].otherwise = FakeStep{0, TAV_HOOK_LAST, "/f", "b", "f"};
  }
};

TEST_F(AnswerTest, ACommandThatCannotStartIsAnsweredWithTheJobThatExists) {
  two_items();
  tav_session_t *session = open_session();
  tav_reply_t reply;
  EXPECT_EQ(take(command_bytes(Message_ats_cmd_tag, 0, 100), &reply), TAV_INTAKE_TAKEN);
  // A command that is taken gets no immediate reply; its answer is the reports that follow.
  EXPECT_EQ(reply.length, 0u);
  const uint64_t taken = session->job_taken_ms;
  EXPECT_GT(taken, kT0);
  step(2);  // running: one item so far
  EXPECT_EQ(take(command_bytes(Message_mes_cmd_tag, 0, 200), &reply), TAV_INTAKE_BUSY);
  Message m = decoded_reply(reply);
  ASSERT_EQ(m.which_data, Message_job_state_tag);
  // In order: the refused command, the job in its way, that job's kind, when it was taken, and its
  // items so far. Two steps passed SYS and did ROM, hence 1.
  EXPECT_EQ((std::vector<uint64_t>{m.data.job_state.cmd, m.data.job_state.job, m.data.job_state.kind,
                                   m.data.job_state.since_ms, m.data.job_state.done}),
            (std::vector<uint64_t>{200, 100, TAV_JOB_ATTEST, taken, 1}));
  EXPECT_EQ(session->cmd_id, 100u);
  // Garbage while the job runs is dropped as before, answered without a command's identity.
  EXPECT_EQ(take(std::string("\x18\xff", 2), &reply), TAV_INTAKE_BUSY);
  // The running job is what decides: with no job, the same two bytes give TAV_INTAKE_UNDECODABLE.
  EXPECT_EQ(decoded_reply(reply).data.job_state.cmd, 0u);
}

TEST_F(AnswerTest, AQueryNamesTheJobOrNone) {
  two_items();
  tav_session_t *session = open_session();
  tav_reply_t reply;
  EXPECT_EQ(take(kJobQuery, &reply), TAV_INTAKE_QUERY);
  Message m = decoded_reply(reply);
  ASSERT_EQ(m.which_data, Message_job_state_tag);
  EXPECT_EQ(m.data.job_state.kind, 0u);
  EXPECT_EQ(m.data.job_state.job, 0u);
  // No step follows, so the query has to name a job that is still pending.
  send_measure(300);
  EXPECT_EQ(take(kJobQuery, &reply), TAV_INTAKE_QUERY);
  m = decoded_reply(reply);
  EXPECT_EQ((std::vector<uint64_t>{m.data.job_state.cmd, m.data.job_state.job, m.data.job_state.kind}),
            (std::vector<uint64_t>{0, 300, TAV_JOB_MEASURE}));
  EXPECT_EQ(tav_job_load(session), TAV_JOB_MEASURE);  // a query changes nothing
}

// A cancel of the job that exists, at each point of its life, ends it at the next step:
// no more items, a cancelled report with the items so far, and the next command runs
// whole from its start.
TEST_F(AnswerTest, ACancelEndsThePendingOrRunningJobAndTheNextRunsWhole) {
  // 0 cancels a pending job with a cancel that names no id; 2 cancels a running one, after ROM's
  // item, with a cancel that names 100.
  for (int steps_before : {0, 2}) {
    two_items();
    tav_session_t *session = open_session();
    send_attest(100);
    step(steps_before);
    // Removes the item already sent in the running case, so the cancelled report must be the only
    // one left.
    g_published.clear();
    tav_reply_t reply;
    EXPECT_EQ(take(cancel_bytes(steps_before ? 100 : 0), &reply), TAV_INTAKE_CANCELLING) << steps_before;
    EXPECT_EQ(reply.length, 0u);
    EXPECT_EQ(tav_job_load(session), TAV_JOB_ATTEST);  // until the stepping machine ends it
    log_.clear();
    step();
    EXPECT_EQ(tav_job_load(session), TAV_JOB_NONE);
    EXPECT_EQ(session->step, TAV_STEP_IDLE);
    ASSERT_EQ(g_published.size(), 1u);
    const Message m = report(0);
    ASSERT_EQ(m.which_data, Message_cancelled_tag);
    EXPECT_EQ(m.data.cancelled.cmd, 100u);
    EXPECT_EQ(m.data.cancelled.done, steps_before ? 1u : 0u);
    EXPECT_TRUE(log_.has("attest job of command 0x64 cancelled after " + std::to_string(steps_before ? 1 : 0) + " items"));

    g_published.clear();
    send_attest(101);
    step(4);
    ASSERT_EQ(g_published.size(), 3u);
    EXPECT_EQ(report(2).data.ats_end.cmd, 101u);
    // If the cancelled run's ROM item were still counted, the total would be 3.
    EXPECT_EQ(report(2).data.ats_end.total, 2u);
    // The end sum is the whole job's: the cancelled run left nothing in it.
    const std::string sum = report(2).data.ats_end.sum;
    // A third job, with no cancel before it, gives the sum to compare with. The command id is not
    // part of an attest sum, so 101 and 102 must agree.
    g_published.clear();
    send_attest(102);
    step(4);
    ASSERT_EQ(g_published.size(), 3u);
    EXPECT_EQ(report(2).data.ats_end.sum, sum);
  }
}

TEST_F(AnswerTest, ACancelOfNoSuchJobIsAnsweredAtOnceAndChangesNothing) {
  two_items();
  tav_session_t *session = open_session();
  tav_reply_t reply;
  EXPECT_EQ(take(cancel_bytes(0), &reply), TAV_INTAKE_NO_JOB);
  Message m = decoded_reply(reply);
  ASSERT_EQ(m.which_data, Message_cancelled_tag);
  EXPECT_EQ(m.data.cancelled.cmd, 0u);
  EXPECT_TRUE(log_.has("cancel of command 0x0: no such job"));
  send_measure(300);
  // Another job's identity: that job is not there, this one goes on.
  EXPECT_EQ(take(cancel_bytes(299), &reply), TAV_INTAKE_NO_JOB);
  EXPECT_EQ(decoded_reply(reply).data.cancelled.cmd, 0u);
  // The four steps run the measure job to its end; its last report being mes_end shows that the
  // cancel for 299 did not touch job 300.
  step(4);
  EXPECT_EQ(tav_job_load(session), TAV_JOB_NONE);
  ASSERT_FALSE(g_published.empty());
  EXPECT_EQ(report(g_published.size() - 1).which_data, Message_mes_end_tag);
}

// A cancel taken in just as the job ended on its own is not kept for the next job.
TEST_F(AnswerTest, ACancelLeftFromAnEndedJobDoesNotEndTheNext) {
  two_items();
  tav_session_t *session = open_session();
  send_attest(100);
  step(4);
  ASSERT_EQ(tav_job_load(session), TAV_JOB_NONE);
  // Sets the flag by hand because calls made in order cannot produce this timing: a cancel sent
  // now through take() would just be answered with TAV_INTAKE_NO_JOB.
  __atomic_store_n(&session->cancel_requested, true, __ATOMIC_RELAXED);
  g_published.clear();
  send_attest(101);
  step(4);
  // A flag that survived would end job 101 at its first step with a single cancelled report
  // instead of two items and the end.
  ASSERT_EQ(g_published.size(), 3u);
  EXPECT_EQ(report(2).which_data, Message_ats_end_tag);
}

TEST(IntakeNames, EveryResultHasAName) {
  EXPECT_STREQ(tav_intake_str(TAV_INTAKE_TAKEN), "taken");
  EXPECT_STREQ(tav_intake_str(TAV_INTAKE_BUSY), "busy");
  EXPECT_STREQ(tav_intake_str(TAV_INTAKE_QUERY), "query");
  EXPECT_STREQ(tav_intake_str(TAV_INTAKE_UNKNOWN_COMMAND), "unknown command");
  EXPECT_STREQ(tav_intake_str(TAV_INTAKE_UNSUPPORTED_TYPE), "unsupported type");
  // The value just past the last tested one must fall to the default text, so a result added after
  // TAV_INTAKE_UNSUPPORTED_TYPE changes this line too.
  EXPECT_STREQ(tav_intake_str(static_cast<tav_intake_t>(TAV_INTAKE_UNSUPPORTED_TYPE + 1)), "unknown");
}

}  // namespace
