// Tests of the message table, the receive step over socket pairs and the dispatcher.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "ipc_mht.h"
#include "ipc_test_util.h"
#include "log_capture.h"

namespace {

// A connection record on the reading end of a socket pair, with the daemon's table.
class ReceiveStep : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so the socket pair and the table
  // exist before the record takes the reader descriptor. The pid 4242 is an arbitrary marker that
  // the dispatch test looks for in the handler's call.
  ReceiveStep() : table_(daemon_entries()) { ClientInfoInit(&client_, sp_.reader(), 4242); }
  // Runs before the members are destroyed, so the record is cleared while its socket is still
  // open.
  ~ReceiveStep() override { ClientInfoClear(&client_); }

  ipc_err_t send_and_receive(const std::string &bytes) {
    EXPECT_TRUE(write_all(sp_.writer(), bytes));
    return comm_recv(table_.table(), &client_);
  }
  std::vector<HandlerCall> calls() { return table_.recorder().calls(); }

  // Declared first, so it is constructed before the other members and destroyed after them, and
  // their log lines fall within the capture.
  LogCapture log_;
  SocketPair sp_;
  RecordingTable table_;
  client_info client_;
};

// A connection record on the reading end of a socket pair, for a table of a test's own.
struct Connection {
  SocketPair sp;
  client_info client;
  Connection() { ClientInfoInit(&client, sp.reader(), 1); }
  ~Connection() { ClientInfoClear(&client); }
  ipc_err_t receive(ipc_mht_t *table, const std::string &bytes) {
    EXPECT_TRUE(write_all(sp.writer(), bytes));
    return comm_recv(table, &client);
  }
};

// The frame reader's lines for one frame of an n-byte body.
std::vector<std::string> reader_lines(int n) {
  // Tests compare this list with the whole log, so an extra, missing or repeated line fails them.
  // For n = 23 the second line is "header is valid : 23".
  return {"looking forward 4 bytes for header", "header is valid : " + std::to_string(n),
          "looking forward " + std::to_string(n) + " bytes for payload", "read : " + std::to_string(n) +
                                                                             " bytes of payload"};
}

// What parsing finds in a body with the daemon's table, without any line written.
struct ParseCase {
  const char *what;
  std::string body;
  ipc_err_t rc;
  const char *entry;     // the entry dispatched to; null: none
  bool has_payload;
  std::string payload;
  uint32_t name_offset;  // of the last name found
  ipc_err_t failed;      // the first message that could not be taken apart
};

class ParseBody : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseBody, FindsTheFirstMessageOnce) {
  const ParseCase &c = GetParam();
  LogCapture log;
  RecordingTable t(daemon_entries());
  const std::string buf = c.body + std::string(1, '\0');
  ipc_parsed_t p;
  const ipc_err_t rc =
      IpcParseBody(t.table(), reinterpret_cast<const uint8_t *>(buf.data()), static_cast<uint32_t>(c.body.size()), &p);
  EXPECT_EQ(rc, c.rc) << c.what << ": " << ipc_err_str(rc);
  if (c.entry) {
    ASSERT_NE(p.entry, nullptr) << c.what;
    EXPECT_STREQ(p.entry->name, c.entry) << c.what;
  } else {
    EXPECT_EQ(p.entry, nullptr) << c.what;
  }
  EXPECT_EQ(p.message.payload != nullptr, c.has_payload) << c.what;
  if (p.message.payload) {
    EXPECT_EQ(std::string(p.message.payload, p.message.payload_len), c.payload) << c.what;
  }
  EXPECT_EQ(p.name_offset, c.name_offset) << c.what;
  EXPECT_EQ(p.failed, c.failed) << c.what << ": " << ipc_err_str(p.failed);
  EXPECT_TRUE(log.messages().empty()) << c.what << ": " << log.text();
  EXPECT_TRUE(t.recorder().calls().empty()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseBody,
    ::testing::Values(
        ParseCase{"connected", bytes("client_conn_status,9,connected\0", 31), IPC_OK, "client_conn_status", true,
                  "connected", 0, IPC_OK},
        ParseCase{"without terminator", "client_conn_status,9,connected", IPC_OK, "client_conn_status", true,
                  "connected", 0, IPC_OK},
        ParseCase{"commas and zero bytes", bytes("soc_dl,7,\x08,\0,\x01\0,\0", 17), IPC_OK, "soc_dl", true,
                  bytes("\x08,\0,\x01\0,", 7), 0, IPC_OK},
        ParseCase{"one byte", "s", IPC_ERR_BODY_TOO_SHORT, nullptr, false, "", 0, IPC_OK},
        ParseCase{"two messages: the first", bytes("req_info,1,a\0req_info,1,b\0", 26), IPC_OK, "req_info", true, "a",
                  0, IPC_OK},
        ParseCase{"unknown name", bytes("soc_ul,3,abc\0", 13), IPC_ERR_NO_NAME, nullptr, false, "", 0, IPC_OK},
        ParseCase{"empty body", "", IPC_ERR_NO_NAME, nullptr, false, "", 0, IPC_OK},
        ParseCase{"name with an extra character", bytes("soc_dlX,3,abc\0", 14), IPC_ERR_NAME_EXTENDED, "soc_dl", false,
                  "", 0, IPC_OK},
        ParseCase{"longer name", bytes("req_query_ticket,1,x\0", 21), IPC_OK, "req_query_ticket", true, "x", 0, IPC_OK},
        ParseCase{"payload short", bytes("soc_dl,a,abc\0", 13), IPC_ERR_NO_NAME, nullptr, false, "", 0,
                  IPC_ERR_PAYLOAD_SHORT},
        ParseCase{"length field 0 at the end", "soc_dl,0,", IPC_ERR_LENGTH_ZERO, nullptr, false, "", 0,
                  IPC_ERR_LENGTH_ZERO},
        // After the first comma the search goes on, and finds the name that follows.
        ParseCase{"name after a message without second comma", "soc_dl,req_info", IPC_ERR_NO_NAME, nullptr,
                  false, "", 7, IPC_ERR_NO_SECOND_SEPARATOR}));

TEST(ParseBody, BareNameEntryIsItsOwnMessage) {
  RecordingTable t({{"ipc_test", IPC_MSG_TYPE_STR}});
  const char body[] = "xipc_test";
  ipc_parsed_t p;
  EXPECT_EQ(IpcParseBody(t.table(), reinterpret_cast<const uint8_t *>(body), 8, &p), IPC_ERR_NO_NAME);
  EXPECT_EQ(IpcParseBody(t.table(), reinterpret_cast<const uint8_t *>(body + 1), 8, &p), IPC_OK);
  EXPECT_EQ(std::string(p.message.payload, p.message.payload_len), "ipc_test");
  EXPECT_EQ(p.message.length, 8);
}

TEST_F(ReceiveStep, DispatchesTheMessageToItsHandler) {
  EXPECT_EQ(send_and_receive(frame_of(bytes("client_conn_status,9,connected\0", 31))), IPC_OK);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].entry, "client_conn_status");
  EXPECT_EQ(calls()[0].payload, "connected");
  EXPECT_EQ(calls()[0].fd, sp_.reader());
  EXPECT_EQ(calls()[0].pid, 4242);
  EXPECT_EQ(client_.frame.buf, nullptr);
  EXPECT_EQ(log_.messages(), reader_lines(31));
}

TEST_F(ReceiveStep, OneByteBodyIsDroppedSilently) {
  EXPECT_EQ(send_and_receive(frame_of("s")), IPC_OK);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(log_.messages(), reader_lines(1));
}

// The lines of a refused body: each reason once, the reader's lines first.
struct RefusalCase {
  const char *what;
  std::string body;
  std::vector<std::string> lines;
};

class ReceiveRefusal : public ReceiveStep, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ReceiveRefusal, WritesEachReasonOnce) {
  const RefusalCase &c = GetParam();
  EXPECT_EQ(send_and_receive(frame_of(c.body)), IPC_OK);
  std::vector<std::string> expected = reader_lines(static_cast<int>(c.body.size()));
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(log_.messages(), expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ReceiveRefusal,
    ::testing::Values(
        RefusalCase{"unknown name", bytes("soc_ul,3,abc\0", 13),
                    {"no valid message found in receive buffer : soc_ul,3,abc"}},
        RefusalCase{"payload short", bytes("soc_dl,a,abc\0", 13),
                    {"pending is detected",
                     "failed to divide response last_msg_off = 0, msg_len = 0, continue parsing",
                     "no valid message found in receive buffer : soc_dl,a,abc"}},
        RefusalCase{"two failed messages", "soc_dl,req_info",
                    {"the 2nd seperator of message is not detected",
                     "failed to divide response last_msg_off = 0, msg_len = 0, continue parsing",
                     "no valid message found in receive buffer : req_info"}}));

TEST_F(ReceiveStep, NameWithExtraCharacterReachesItsHandlerWithoutPayload) {
  // The entry soc_dl matches although the name goes on with an X. The handler still runs, but
  // without a payload, so handlers have to cope with has_payload being false.
  send_and_receive(frame_of(bytes("soc_dlX,3,abc\0", 14)));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].entry, "soc_dl");
  EXPECT_FALSE(calls()[0].has_payload);
  EXPECT_EQ(calls()[0].payload, "");
  EXPECT_TRUE(log_.has("invalied length of message : 3"));
}

// A name that matches again after every failed message: the walk goes on to the end of the
// body, and its reason is said once, not once a step.
TEST(ReceiveWalk, RepeatedFailuresAreSaidOnce) {
  LogCapture log;
  RecordingTable t({{"a", IPC_MSG_TYPE_PAYLOAD}});
  Connection c;
  EXPECT_EQ(c.receive(t.table(), frame_of("aaaaaaaa")), IPC_OK);
  std::vector<std::string> expected = reader_lines(8);
  expected.push_back("the 1st seperator of message is not detected");
  expected.push_back("failed to divide response last_msg_off = 0, msg_len = 0, continue parsing");
  EXPECT_EQ(log.messages(), expected);
  EXPECT_TRUE(t.recorder().calls().empty());
}

// A bad header leaves the stream out of step for good: the receive step asks for the
// connection to be closed at once, instead of holding up the loop and keeping it open.
TEST_F(ReceiveStep, FailedReadAsksToCloseTheConnection) {
  EXPECT_EQ(send_and_receive("00A0" + frame_of(bytes("req_info,1,z\0", 13))), IPC_ERR_HEADER);
  EXPECT_EQ(log_.messages(), (std::vector<std::string>{"looking forward 4 bytes for header", "header is not valid",
                                                       "read error from ZEP message socket"}));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(client_.frame.buf, nullptr);
}

TEST_F(ReceiveStep, PeerClosed) {
  sp_.close_end(0);
  EXPECT_EQ(comm_recv(table_.table(), &client_), IPC_ERR_CLOSED);
  EXPECT_EQ(log_.messages(),
            (std::vector<std::string>{"looking forward 4 bytes for header", "remote socket disconnected"}));
}

TEST_F(ReceiveStep, PeerClosedMidFrameReleasesTheBuffer) {
  EXPECT_EQ(send_and_receive("0010req"), IPC_ERR_PENDING);
  sp_.close_end(0);
  EXPECT_EQ(comm_recv(table_.table(), &client_), IPC_ERR_CLOSED);
  EXPECT_EQ(client_.frame.buf, nullptr);
}

TEST_F(ReceiveStep, RecordWithoutSocket) {
  client_info none;
  ClientInfoInit(&none, -1, -1);
  EXPECT_EQ(comm_recv(table_.table(), &none), IPC_ERR_ARGUMENT);
  EXPECT_TRUE(log_.has("null socket pointer"));
}

// A frame handed over in pieces, with a call of the receive step after each piece,
// gives the same dispatch and the same log lines as a frame read whole.
class ReceiveInPieces : public ReceiveStep, public ::testing::WithParamInterface<std::vector<size_t>> {};

TEST_P(ReceiveInPieces, DispatchesOnceTheWholeFrameIsIn) {
  const std::string body = bytes("req_info,b,req_devinfo\0", 23);
  const std::string frame = frame_of(body);
  size_t sent = 0;
  for (size_t cut : GetParam()) {
    EXPECT_TRUE(calls().empty()) << "dispatched after " << sent << " bytes";
    EXPECT_EQ(send_and_receive(frame.substr(sent, cut - sent)), IPC_ERR_PENDING);
    sent = cut;
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(send_and_receive(frame.substr(sent)), IPC_OK);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].payload, "req_devinfo");
  EXPECT_EQ(log_.messages(), reader_lines(23));
}

// The empty list sends the frame whole. The others cut inside the header, exactly between header
// and body, inside the body, and just before the last byte.
INSTANTIATE_TEST_SUITE_P(Cuts, ReceiveInPieces,
                         ::testing::Values(std::vector<size_t>{}, std::vector<size_t>{1}, std::vector<size_t>{2, 3},
                                           std::vector<size_t>{4}, std::vector<size_t>{4, 5, 20},
                                           std::vector<size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 26}));

TEST_F(ReceiveStep, FramesBackToBackAreTakenOneAtATime) {
  EXPECT_TRUE(write_all(sp_.writer(), frame_of(bytes("req_info,1,a\0", 13)) + frame_of(bytes("req_info,1,b\0", 13))));
  comm_recv(table_.table(), &client_);
  ASSERT_EQ(calls().size(), 1u);
  comm_recv(table_.table(), &client_);
  ASSERT_EQ(calls().size(), 2u);
  EXPECT_EQ(calls()[1].payload, "b");
}

// ---- Table and dispatcher -------------------------------------------------------------

TEST(MessageTable, HoldsCountEntries) {
  ipc_mht_t *table = IpcMessageTableInit(4);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(GetMessageTableSize(table), 4);
  EXPECT_EQ(GetMessageTable(table), table->entries);
  EXPECT_NE(GetMessageTable(table), nullptr);
  IpcMessageTableDestroy(table);
  IpcMessageTableDestroy(nullptr);
}

TEST(Dispatch, BareNameEntryThroughTheReceiveStep) {
  LogCapture log;
  RecordingTable t({{"ipc_test", IPC_MSG_TYPE_STR}});
  Connection c;
  EXPECT_EQ(c.receive(t.table(), "0008ipc_test"), IPC_OK);
  ASSERT_EQ(t.recorder().calls().size(), 1u);
  EXPECT_EQ(t.recorder().calls()[0].payload, "ipc_test");
}

// The receive step does not look at what a handler answers.
TEST(Dispatch, RefusingHandlerLeavesTheConnectionAsItWas) {
  ipc_mht_t *table = IpcMessageTableInit(1);
  int calls = 0;
  table->entries[0] = {"req_info", IPC_MSG_TYPE_PAYLOAD,
                       [](void *count, char *, uint16_t, client_info *) {
                         ++*static_cast<int *>(count);
                         return 7;
                       },
                       &calls};
  {
    Connection c;
    EXPECT_EQ(c.receive(table, frame_of(bytes("req_info,1,x\0", 13))), IPC_OK);
    EXPECT_EQ(c.receive(table, frame_of(bytes("req_info,1,y\0", 13))), IPC_OK);
  }
  EXPECT_EQ(calls, 2);
  IpcMessageTableDestroy(table);
}

TEST(Dispatch, EntryOfUnknownTypeEndsTheFrame) {
  LogCapture log;
  RecordingTable t({{"req_info", 7}});
  Connection c;
  EXPECT_EQ(c.receive(t.table(), frame_of(bytes("req_info,1,a\0", 13))), IPC_OK);
  EXPECT_TRUE(log.has("message type error : 7"));
  EXPECT_TRUE(log.has("failed to divide response last_msg_off = 0, msg_len = 0, continue parsing"));
  EXPECT_TRUE(t.recorder().calls().empty());
}

}  // namespace
