// Tests of the handlers of the security agent's messages, called as the receive step calls
// them: peer identification, link status words, the device-information request and the
// command hand-over to the attestation core.
#include <gtest/gtest.h>
#include <pb_encode.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "connector_test_util.h"
#include "encoded_command.h"

using namespace connector_test;

namespace {

// Calls the message handlers directly on one end of a socket pair and reads at the other end what
// the agent would get. No listening socket or receive loop takes part: the connector gets -1 and a
// dummy name in their place.
class Handlers : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // Both ends are made by this process, so the kernel names this process as the peer. That lets
    // the test program play the agent. The pair must exist before agent_connection, which reads
    // the peer from the socket.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    agent_connection(&conn_, daemon_fd());
    // The connector reads settings_ through this pointer, so a test can still change the agent's
    // path, its uid or the installation id after this point. settings_ has to outlive cc_, which
    // TearDown deletes.
    cc_ = new ClientConnector(-1, "unused", &settings_);
    // Drops what the set-up logged, because several tests compare the whole log and not single
    // lines.
    log_.clear();
  }
  void TearDown() override {
    ClientInfoClear(&conn_);
    delete cc_;
    close(pair_[0]);
    close(pair_[1]);
    AgentFixture::TearDown();
  }

  std::pair<int, int> peer() const {
    // Starts from values that no test expects: {-1, -1} then really comes from the connector and
    // means that no peer is recorded, while a getter that wrote nothing would show up as {0, 0}.
    int fd = 0, pid = 0;
    cc_->getClientPeer(&fd, &pid);
    return {fd, pid};
  }

  // The daemon's end of the connection and the agent's end.
  int daemon_fd() const { return pair_[0]; }
  int agent_fd() const { return pair_[1]; }

  ClientConnector *cc_ = nullptr;
  int pair_[2] = {-1, -1};
  client_info conn_;  // the daemon's end, as accepted from this process, with a frame of its own
};

// payload is taken by value because the handler wants a writable buffer. The length passed on is
// that of the text without its terminating zero.
int status(ClientConnector *cc, std::string payload, client_info *conn) {
  return onConnectionStatus(cc, &payload[0], static_cast<uint16_t>(payload.size()), conn);
}

TEST_F(Handlers, ConnectedFromTheAgentRecordsThePeerAndRaisesTheLink) {
  EXPECT_EQ(status(cc_, STATUS_CONNECTED, &conn_), 0);
  // The full list also fixes the order: the peer's executable is looked up before the status word
  // is read.
  const std::vector<std::string> expected = {"enter onConnectionStatus",
                                             format("getPathByPid pid: %d, path: %s", getpid(), self_exe().c_str()),
                                             "processConnectionStatus", "client informs connect",
                                             "set client connected."};
  EXPECT_EQ(log_.messages(), expected);
  EXPECT_TRUE(sagent_connected());
  EXPECT_EQ(peer(), std::make_pair(daemon_fd(), static_cast<int>(getpid())));
}

TEST_F(Handlers, DisconnectedLowersTheLinkAndKeepsThePeer) {
  ASSERT_EQ(status(cc_, STATUS_CONNECTED, &conn_), 0);
  // Leaves just the lines of the second message for the comparison below.
  log_.clear();
  EXPECT_EQ(status(cc_, STATUS_DISCONNECTED, &conn_), 0);
  const std::vector<std::string> expected = {"enter onConnectionStatus",
                                             format("getPathByPid pid: %d, path: %s", getpid(), self_exe().c_str()),
                                             "processConnectionStatus", "client informs disconnect",
                                             "set client disconnected."};
  EXPECT_EQ(log_.messages(), expected);
  EXPECT_FALSE(sagent_connected());
  // A disconnect changes the link state alone; the socket and pid recorded by the earlier connect
  // stay.
  EXPECT_EQ(peer(), std::make_pair(daemon_fd(), static_cast<int>(getpid())));
}

// Status texts that are not exactly one of the two words, with the announced length.
struct StatusCase {
  const char *name;
  std::string text;
  // May differ from the length of text. The word has to end where the announced length says:
  // "connectedX" announced as 9 is refused although its first 9 bytes are the word.
  uint16_t length;
};

// Lets the test framework name a case by its label in messages; without it a struct is printed as
// raw bytes.
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class UnknownStatus : public Handlers, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(UnknownStatus, ChangesNothing) {
  // Both starting states are needed: from one alone, a text that wrongly forced the link into that
  // same state would go unnoticed.
  for (bool connected : {false, true}) {
    set_sagent_connected(connected);
    log_.clear();
    std::string text = GetParam().text;
    // Called without the handler around it, so no peer check runs and the entry line is the whole
    // expected log.
    processConnectionStatus(&text[0], GetParam().length);
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"processConnectionStatus"});
    EXPECT_EQ(sagent_connected(), connected);
  }
}

INSTANTIATE_TEST_SUITE_P(Words, UnknownStatus,
                         ::testing::Values(StatusCase{"TrailingBlank", "connected ", 10},
                                           StatusCase{"Capital", "Connected", 9},
                                           StatusCase{"CapitalDisconnected", "Disconnected", 12},
                                           StatusCase{"Prefix", "connect", 7},
                                           StatusCase{"MoreAfterTheAnnouncedLength", "connectedX", 9},
                                           StatusCase{"Empty", "", 0}),
                         [](const ::testing::TestParamInfo<StatusCase> &p) { return p.param.name; });

TEST_F(Handlers, AbsentStatusTextChangesNothing) {
  set_sagent_connected(true);
  log_.clear();
  // A null payload of length 0 still passes the peer check and reaches processConnectionStatus,
  // which must not read through the pointer. The result is 0, as for a handled message.
  EXPECT_EQ(onConnectionStatus(cc_, nullptr, 0, &conn_), 0);
  EXPECT_TRUE(sagent_connected());
  EXPECT_TRUE(log_.has("processConnectionStatus"));
  EXPECT_FALSE(log_.has("client informs connect"));
}

// The three handlers that act only for the security agent.
struct AgentOnlyCase {
  const char *name;
  ipc_message_handler_t handler;
  std::string payload;
  // The line the handler logs on entry, which proves that the refusal came from the handler under
  // test.
  const char *entered;
};

void PrintTo(const AgentOnlyCase &c, std::ostream *os) { *os << c.name; }

class AgentOnly : public Handlers, public ::testing::WithParamInterface<AgentOnlyCase> {
 protected:
  agent_msg_result_t call(client_info *conn) {
    std::string payload = GetParam().payload;
    // The handlers return a plain int; as the enum it can be turned into text for the failure
    // messages.
    return static_cast<agent_msg_result_t>(
        GetParam().handler(cc_, &payload[0], static_cast<uint16_t>(payload.size()), conn));
  }
};

TEST_P(AgentOnly, PeerWithAnotherExecutableIsRefused) {
  // Changes the configured path after the connector was made. This process is then a peer whose
  // executable is known but is not the agent's, which gives AGENT_MSG_NOT_AGENT and not
  // AGENT_MSG_PEER_UNKNOWN.
  use_agent_path("/system/bin/sagent-of-another-build");
  const agent_msg_result_t result = call(&conn_);
  EXPECT_EQ(result, AGENT_MSG_NOT_AGENT) << agent_msg_result_str(result);
  EXPECT_TRUE(log_.has(GetParam().entered));
  EXPECT_TRUE(log_.has(format("peer %d is not the security agent: %s", getpid(), self_exe().c_str())));
  // These three lines belong to the work of the status, command and device-information handlers.
  // Whichever handler the case calls, none of that work may have begun.
  EXPECT_FALSE(log_.has("processConnectionStatus"));
  EXPECT_FALSE(log_.has("enter processSOCMessage"));
  EXPECT_FALSE(log_.has("reply device info"));
  EXPECT_FALSE(sagent_connected());
  EXPECT_EQ(peer(), std::make_pair(-1, -1));
  // Told at once: the end of the stream, and no frame before it.
  EXPECT_TRUE(reads_end(agent_fd()));
}

TEST_P(AgentOnly, PeerWhoseExecutableCannotBeReadIsRefused) {
  client_info unknown;
  // Initialised without IpcPeerFromSocket, so there is no peer whose executable could be looked
  // up. The refusal has a result of its own, apart from that for a wrong executable.
  ClientInfoInit(&unknown, daemon_fd(), -1);
  const agent_msg_result_t result = call(&unknown);
  EXPECT_EQ(result, AGENT_MSG_PEER_UNKNOWN) << agent_msg_result_str(result);
  EXPECT_TRUE(log_.has("getPathByPid error."));
  EXPECT_FALSE(sagent_connected());
  EXPECT_EQ(peer(), std::make_pair(-1, -1));
  // The test has not closed the daemon's end yet, so the end of stream that the agent reads is the
  // handler's doing.
  EXPECT_TRUE(reads_end(agent_fd()));
}

// What the payloads hold does not matter here, since each handler refuses the peer before it looks
// at them.
INSTANTIATE_TEST_SUITE_P(
    Messages, AgentOnly,
    ::testing::Values(AgentOnlyCase{"Status", onConnectionStatus, STATUS_CONNECTED, "enter onConnectionStatus"},
                      AgentOnlyCase{"Command", handleSOCMessage, "\x28\x01", "enter handleSocMessage"},
                      AgentOnlyCase{"DeviceInfo", handleCtrlMessage, REQ_DEVINFO, "enter handleCtrlMessage"}),
    [](const ::testing::TestParamInfo<AgentOnlyCase> &p) { return p.param.name; });

// Device-information requests from the agent.
struct DevInfoCase {
  const char *name;
  std::string payload;
  bool answered;
};

void PrintTo(const DevInfoCase &c, std::ostream *os) { *os << c.name; }

class DeviceInfo : public Handlers, public ::testing::WithParamInterface<DevInfoCase> {};

TEST_P(DeviceInfo, AnswersOnlyTheDeviceInformationRequest) {
  // The answer carries the installation id of the settings the connector was made with.
  snprintf(settings_.installation_id, sizeof settings_.installation_id, "%s", std::string(64, 'k').c_str());
  char expected_id[TAV_DEVICE_ID_SIZE];
  get_device_id(&settings_, expected_id, sizeof expected_id);
  // The expected text comes from get_device_id, so a missing installation id could be missing on
  // both sides and go unseen. This check rules that out before the comparison.
  ASSERT_NE(strstr(expected_id, ",installation_id:kkkk"), nullptr) << expected_id;
  // Raised beforehand so that the last check can tell an untouched link from one that the request
  // lowered.
  set_sagent_connected(true);
  log_.clear();

  std::string payload = GetParam().payload;
  EXPECT_EQ(handleCtrlMessage(cc_, &payload[0], static_cast<uint16_t>(payload.size()), &conn_), 0);
  if (GetParam().answered) {
    std::string body;
    ASSERT_TRUE(read_frame(agent_fd(), &body));
    // Room for a size_t in hex: two digits a byte and the terminating zero, which makes 17
    // characters where size_t has 8 bytes.
    char field[2 * sizeof(size_t) + 1];
    snprintf(field, sizeof field, "%zx", strlen(expected_id));
    // The length field is in hex and leaves out the zero byte that ends the body: an id of 100
    // characters would be sent as "resp_info,64," followed by the id and one zero byte.
    EXPECT_EQ(body, std::string("resp_info,") + field + "," + expected_id + std::string(1, '\0'));
    EXPECT_TRUE(log_.has("reply device info"));
    EXPECT_TRUE(log_.has("send init control to client"));
    EXPECT_TRUE(log_.has("sendCtrlMessage, send tav message result : 0"));
  } else {
    EXPECT_EQ(log_.messages(), std::vector<std::string>{"enter handleCtrlMessage"});
  }
  // After an answer this shows that exactly one frame was sent; for a request that is not
  // answered, that there was none.
  EXPECT_TRUE(stays_silent(agent_fd()));
  // Neither recorded as the report target nor a change of the link.
  EXPECT_EQ(peer(), std::make_pair(-1, -1));
  EXPECT_TRUE(sagent_connected());
}

// The request is matched by its start, so extra bytes after it do no harm, while a shorter text or
// one with a different last letter is ignored without an error.
INSTANTIATE_TEST_SUITE_P(Payloads, DeviceInfo,
                         ::testing::Values(DevInfoCase{"Exact", REQ_DEVINFO, true},
                                           DevInfoCase{"LongerWithTheSameStart", "req_devinfo_and_more", true},
                                           DevInfoCase{"Short", "req_dev", false},
                                           DevInfoCase{"Other", "req_devinfX", false},
                                           DevInfoCase{"Empty", "", false}),
                         [](const ::testing::TestParamInfo<DevInfoCase> &p) { return p.param.name; });

TEST_F(Handlers, DeviceInformationRequestWithoutConnectorIsRefused) {
  std::string payload = REQ_DEVINFO;
  // The peer is the agent and the request is valid, so the null connector is the one reason for
  // the refusal. Nothing is sent back.
  EXPECT_EQ(handleCtrlMessage(nullptr, &payload[0], REQ_DEVINFO_LEN, &conn_), AGENT_MSG_NO_CONNECTOR);
  EXPECT_TRUE(log_.has("cc null"));
  EXPECT_TRUE(stays_silent(agent_fd()));
}

TEST_F(Handlers, QueryTicketRequestHasNoEffect) {
  std::string payload = "anything";
  EXPECT_EQ(handleQueryTicketRequest(cc_, &payload[0], 8, &conn_), 0);
  // An empty log means that not even an entry line or a peer lookup is written, unlike with the
  // other handlers.
  EXPECT_EQ(log_.text(), "");
  EXPECT_EQ(peer(), std::make_pair(-1, -1));
  EXPECT_TRUE(stays_silent(agent_fd()));
}

TEST_F(Handlers, CommandBeforeTheSessionExistsRecordsThePeerAndIsRefused) {
  // Makes sure that the connector has no session, as before the attestation core has started.
  cc_->serveSession(nullptr);
  std::string payload = encoded_command(Message_ats_cmd_tag, 77);
  // The handler returns 0 although the command is refused: the result speaks for the peer and the
  // message, and the refusal shows in the log alone.
  EXPECT_EQ(handleSOCMessage(cc_, &payload[0], static_cast<uint16_t>(payload.size()), &conn_), 0);
  EXPECT_TRUE(log_.has("enter handleSocMessage"));
  EXPECT_TRUE(log_.has("enter processSOCMessage"));
  EXPECT_TRUE(log_.has("Invalid session 0x0"));
  // A command records its sender before it is handed on, so the peer is known even when no session
  // takes the command. The device-information request, in contrast, leaves the peer unset.
  EXPECT_EQ(peer(), std::make_pair(daemon_fd(), static_cast<int>(getpid())));
  EXPECT_TRUE(stays_silent(agent_fd()));
}

TEST_F(Handlers, CommandReachesThePublishedSession) {
  tav_session_t *session = tav_init("TAV_LINUX", "TAV_LINUX_DEV", nullptr);
  ASSERT_NE(session, nullptr);
  cc_->serveSession(session);
  // The id needs more than 32 bits, so a cut on its way into the session would show.
  std::string payload = encoded_command(Message_mes_cmd_tag, 0x1234567890ull);
  EXPECT_EQ(handleSOCMessage(cc_, &payload[0], static_cast<uint16_t>(payload.size()), &conn_), 0);
  // The handler does not run the command. It leaves a job in the session, measure for this tag and
  // attest for Message_ats_cmd_tag, together with the command's id.
  EXPECT_EQ(tav_job_load(session), TAV_JOB_MEASURE);
  EXPECT_EQ(session->cmd_id, 0x1234567890ull);
  // The session is not destroyed here, so it is taken away from the connector and its job is
  // cleared, which leaves no work waiting in it.
  cc_->serveSession(nullptr);
  tav_job_store(session, TAV_JOB_NONE);
}

// The agent thread, asleep until the next info cycle, is woken by a command it takes in
// and by nothing else the handler is given.
TEST_F(Handlers, OnlyACommandTakenInWakesTheAgentThread) {
  tav_session_t *session = tav_init("TAV_LINUX", "TAV_LINUX_DEV", nullptr);
  ASSERT_NE(session, nullptr);
  cc_->serveSession(session);
  // A counter of wake-ups, compared before and after. The handler returns 0 for the bad text as
  // well as for the command, so its result could not tell the two apart.
  const unsigned long before = agent_wakes();
  std::string bad = "not a command";
  EXPECT_EQ(handleSOCMessage(cc_, &bad[0], static_cast<uint16_t>(bad.size()), &conn_), 0);
  EXPECT_EQ(agent_wakes(), before);
  std::string payload = encoded_command(Message_ats_cmd_tag, 78);
  EXPECT_EQ(handleSOCMessage(cc_, &payload[0], static_cast<uint16_t>(payload.size()), &conn_), 0);
  EXPECT_EQ(tav_job_load(session), TAV_JOB_ATTEST);
  // Checks that the count moved, not by how much.
  EXPECT_NE(agent_wakes(), before);
  cc_->serveSession(nullptr);
  tav_job_store(session, TAV_JOB_NONE);
}


// ---- What makes a frame the agent's --------------------------------------------------------

// A change to the connection (or to the configuration) before the status "connected"
// arrives on it, and whether the frame still counts as the agent's.
struct IdentityCase {
  const char *name;
  // Gets all that the check depends on: the connection with its peer and frame, the configured
  // path, a directory for files of its own and the settings. It runs on a state that would be
  // accepted, so a refusal comes from this one change.
  void (*change)(client_info *conn, std::string *agent_path, TempDir *dir, tav_settings_t *settings);
  bool accepted;
};

void PrintTo(const IdentityCase &c, std::ostream *os) { *os << c.name; }

class Identity : public Handlers, public ::testing::WithParamInterface<IdentityCase> {
 protected:
  TempDir dir_{"tav-identity"};
};

TEST_P(Identity, FrameCountsAsTheAgentsOnlyWhenTheKernelSaysSo) {
  std::string agent_path = self_exe_file();
  GetParam().change(&conn_, &agent_path, &dir_, &settings_);
  // Set after the change, because a case may have put another path into agent_path.
  use_agent_path(agent_path);
  const int rc = status(cc_, STATUS_CONNECTED, &conn_);
  EXPECT_EQ(rc, GetParam().accepted ? AGENT_MSG_HANDLED : AGENT_MSG_NOT_AGENT) << log_.text();
  EXPECT_EQ(sagent_connected(), GetParam().accepted);
  // The connection itself remembers the outcome, so a refused frame must not leave it marked as
  // identified.
  EXPECT_EQ(conn_.peer.identified, GetParam().accepted);
  EXPECT_EQ(log_.has(format("peer %d is not the security agent: %s", getpid(), self_exe().c_str())), !GetParam().accepted);
  if (!GetParam().accepted) {
    EXPECT_EQ(peer(), std::make_pair(-1, -1));
  }
}

void copy_file(const std::string &from, const std::string &to) {
  // A copy is a new file with an inode of its own, which is what the identity check compares. The
  // quotes keep a path with blanks in one piece.
  const std::string command = "cp '" + from + "' '" + to + "'";
  ASSERT_EQ(system(command.c_str()), 0);
}

// The cases change one link of the chain each: the configured file, the sender of the frame, what
// was noted of the peer at accept, or the uid. While any uid is configured, a foreign peer uid is
// accepted; with a configured uid, both the peer and the frame have to match it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Identity,
    ::testing::Values(
        IdentityCase{"TheAgentItself", [](client_info *, std::string *, TempDir *, tav_settings_t *) {}, true},
        // The same file reached by another name is the same executable.
        IdentityCase{"AgentPathIsALinkToTheFile",
                     [](client_info *, std::string *path, TempDir *dir, tav_settings_t *) {
                       const std::string link = dir->file("agent-link");
                       ASSERT_EQ(symlink(path->c_str(), link.c_str()), 0);
                       *path = link;
                     },
                     true},
        // A copy has the same bytes and another identity: what a process sees at the
        // agent's path in a namespace of its own proves nothing.
        IdentityCase{"AgentPathIsACopyOfTheFile",
                     [](client_info *, std::string *path, TempDir *dir, tav_settings_t *) {
                       const std::string copy = dir->file("agent-copy");
                       copy_file(*path, copy);
                       *path = copy;
                     },
                     false},
        IdentityCase{"FrameFromAnotherProcess",
                     [](client_info *conn, std::string *, TempDir *, tav_settings_t *) { conn->frame.sender_pid = getpid() + 1; },
                     false},
        IdentityCase{"FrameFromSeveralSenders",
                     [](client_info *conn, std::string *, TempDir *, tav_settings_t *) { conn->frame.sender_pid = -1; }, false},
        IdentityCase{"NotTheAgentWhenItConnected",
                     [](client_info *conn, std::string *, TempDir *, tav_settings_t *) {
                       // Pretends that the peer ran /bin/sh when it connected, while the process
                       // now runs the agent's file. Becoming the agent after connecting is not
                       // enough.
                       struct stat other;
                       ASSERT_EQ(stat("/bin/sh", &other), 0);
                       conn->peer.exe_dev = other.st_dev;
                       conn->peer.exe_ino = other.st_ino;
                     },
                     false},
        IdentityCase{"FileAtAcceptUnknown",
                     [](client_info *conn, std::string *, TempDir *, tav_settings_t *) { conn->peer.exe_known = false; }, false},
        IdentityCase{"ProcessHandleLost",
                     [](client_info *conn, std::string *, TempDir *, tav_settings_t *) {
                       // Without the process handle and the start time nothing ties the pid to the
                       // process that connected, and the kernel can give a pid to another process
                       // later.
                       IpcPeerRelease(&conn->peer);
                       conn->peer.start_time = 0;
                     },
                     false},
        IdentityCase{"ConfiguredUidMatches",
                     [](client_info *, std::string *, TempDir *, tav_settings_t *s) { s->sagent_uid = getuid(); }, true},
        IdentityCase{"ConfiguredUidDiffers",
                     [](client_info *, std::string *, TempDir *, tav_settings_t *s) { s->sagent_uid = getuid() + 1; }, false},
        IdentityCase{"FrameOfAnotherUid",
                     [](client_info *conn, std::string *, TempDir *, tav_settings_t *s) {
                       // The configured uid equals the peer's, so the connection passes and only
                       // the uid of this one frame is wrong.
                       s->sagent_uid = getuid();
                       conn->frame.sender_uid = getuid() + 1;
                     },
                     false},
        IdentityCase{"OtherUidWithoutConfiguredUid",
                     [](client_info *conn, std::string *, TempDir *, tav_settings_t *) { conn->peer.uid = getuid() + 1; }, true}),
    [](const ::testing::TestParamInfo<IdentityCase> &p) { return p.param.name; });

// The status word: its announced length and then its bytes.
struct WordCase {
  const char *name;
  std::string text;  // the payload bytes and what follows them in the frame
  uint16_t length;   // the announced length
  int effect;        // 1 connected, -1 disconnected, 0 nothing
};

void PrintTo(const WordCase &c, std::ostream *os) { *os << c.name; }

class StatusWord : public Handlers, public ::testing::WithParamInterface<WordCase> {};

TEST_P(StatusWord, IsExactlyOneOfTheTwoWords) {
  for (bool connected : {false, true}) {
    set_sagent_connected(connected);
    std::string text = GetParam().text;
    processConnectionStatus(&text[0], GetParam().length);
    const int effect = GetParam().effect;
    // Effect 0 must keep the starting state; otherwise the sign decides. For "disconnected", -1
    // gives a lowered link from both starting states.
    EXPECT_EQ(sagent_connected(), effect == 0 ? connected : effect > 0);
  }
}

// Texts with zero bytes are built with an explicit size, since a plain literal would end at the
// first zero. "co" announced as 1 or 2 bytes would pass a comparison cut to the announced length,
// and "connected" with two zeros would pass a plain string comparison. Both are refused, so length
// and bytes must agree.
INSTANTIATE_TEST_SUITE_P(Words, StatusWord,
                         ::testing::Values(WordCase{"Connected", "connected", 9, 1},
                                           WordCase{"Disconnected", "disconnected", 12, -1},
                                           WordCase{"OneByteOfConnected", std::string("co\0", 3), 1, 0},
                                           WordCase{"TwoBytesOfConnected", "co", 2, 0},
                                           WordCase{"ThreeOfDisconnected", "dis", 3, 0},
                                           WordCase{"OneByteOfDisconnected", "di", 1, 0},
                                           WordCase{"WordWithLongerAnnouncedLength", std::string("connected\0\0", 11), 11, 0},
                                           WordCase{"WordWithShorterAnnouncedLength", "connected", 8, 0},
                                           WordCase{"LongerWordSameStart", "connectedness", 13, 0}),
                         [](const ::testing::TestParamInfo<WordCase> &p) { return p.param.name; });

}  // namespace
