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
  ReceiveStep() : table_(daemon_entries()) { ClientInfoInit(&client_, sp_.reader(), 4242); }
  ~ReceiveStep() override { ClientInfoClear(&client_); }

  int send_and_receive(const std::string &bytes) {
    EXPECT_TRUE(write_all(sp_.writer(), bytes));
    return comm_recv(table_.table(), &client_);
  }
  std::vector<HandlerCall> calls() { return table_.recorder().calls(); }

  LogCapture log_;
  SocketPair sp_;
  RecordingTable table_;
  client_info client_;
};

// The frame reader's lines for one frame of an n-byte body.
std::vector<std::string> reader_lines(int n) {
  return {"looking forward 4 bytes for header", "header is valid : " + std::to_string(n),
          "looking forward " + std::to_string(n) + " bytes for payload", "read : " + std::to_string(n) +
                                                                             " bytes of payload"};
}

TEST_F(ReceiveStep, DispatchesTheMessageToItsHandler) {
  EXPECT_EQ(send_and_receive(frame_of(bytes("client_conn_status,9,connected\0", 31))), IPC_RECV_DONE);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].entry, "client_conn_status");
  EXPECT_EQ(calls()[0].payload, "connected");
  EXPECT_EQ(calls()[0].fd, sp_.reader());
  EXPECT_EQ(calls()[0].pid, 4242);
  EXPECT_EQ(client_.recv_buf, nullptr);
  EXPECT_EQ(client_.recv_len, 31);
}

TEST_F(ReceiveStep, BodyWithoutTerminatorIsReadTheSameWay) {
  send_and_receive(frame_of("client_conn_status,9,connected"));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].payload, "connected");
}

TEST_F(ReceiveStep, PayloadWithCommasAndZeroBytesIsCarriedUnchanged) {
  const std::string payload = bytes("\x08,\0,\x01\0,", 7);
  send_and_receive(frame_of("soc_dl,7," + payload + std::string(1, '\0')));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].payload, payload);
}

TEST_F(ReceiveStep, OneByteBodyIsDroppedSilently) {
  EXPECT_EQ(send_and_receive(frame_of("s")), IPC_RECV_DONE);
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(log_.messages(), reader_lines(1));
}

TEST_F(ReceiveStep, OnlyTheFirstOfTwoMessagesIsDispatched) {
  send_and_receive(frame_of(bytes("req_info,1,a\0req_info,1,b\0", 26)));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].payload, "a");
}

TEST_F(ReceiveStep, UnknownNameIsLoggedWithTheBody) {
  send_and_receive(frame_of(bytes("soc_ul,3,abc\0", 13)));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(log_.has("no valid message found in receive buffer : soc_ul,3,abc"));
}

TEST_F(ReceiveStep, EmptyBodyFindsNoMessage) {
  send_and_receive("0000");
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(log_.has("no valid message found in receive buffer : "));
}

TEST_F(ReceiveStep, NameWithExtraCharacterReachesItsHandlerWithoutPayload) {
  send_and_receive(frame_of(bytes("soc_dlX,3,abc\0", 14)));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].entry, "soc_dl");
  EXPECT_FALSE(calls()[0].has_payload);
  EXPECT_EQ(calls()[0].payload, "");
  EXPECT_TRUE(log_.has("invalied length of message : 3"));
}

TEST_F(ReceiveStep, LongerNameSelectsItsOwnEntry) {
  send_and_receive(frame_of(bytes("req_query_ticket,1,x\0", 21)));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].entry, "req_query_ticket");
}

TEST_F(ReceiveStep, FailedDivisionEndsTheFrame) {
  send_and_receive(frame_of(bytes("soc_dl,a,abc\0", 13)));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(log_.has("pending is detected"));
  EXPECT_TRUE(log_.has("failed to divide response last_msg_off = 0, msg_len = 0, continue parsing"));
  EXPECT_TRUE(log_.has("no valid message found in receive buffer : soc_dl,a,abc"));
}

// A bad header leaves the stream out of step for good: the receive step asks for the
// connection to be closed at once, instead of holding up the loop and keeping it open.
TEST_F(ReceiveStep, FailedReadAsksToCloseTheConnection) {
  EXPECT_EQ(send_and_receive("00A0" + frame_of(bytes("req_info,1,z\0", 13))), IPC_RECV_FAILED);
  EXPECT_TRUE(log_.has("header is not valid"));
  EXPECT_TRUE(log_.has("read error from ZEP message socket"));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(client_.frame.buf, nullptr);
}

TEST_F(ReceiveStep, PeerClosed) {
  sp_.close_end(0);
  EXPECT_EQ(comm_recv(table_.table(), &client_), IPC_RECV_CLOSED);
  EXPECT_TRUE(log_.has("remote socket disconnected"));
}

TEST_F(ReceiveStep, PeerClosedMidFrameReleasesTheBuffer) {
  EXPECT_EQ(send_and_receive("0010req"), IPC_RECV_DONE);
  sp_.close_end(0);
  EXPECT_EQ(comm_recv(table_.table(), &client_), IPC_RECV_CLOSED);
  EXPECT_EQ(client_.frame.buf, nullptr);
}

TEST_F(ReceiveStep, RecordWithoutSocket) {
  client_info none;
  ClientInfoInit(&none, -1, -1);
  EXPECT_EQ(comm_recv(table_.table(), &none), IPC_RECV_NO_SOCKET);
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
    EXPECT_EQ(send_and_receive(frame.substr(sent, cut - sent)), IPC_RECV_DONE);
    sent = cut;
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(send_and_receive(frame.substr(sent)), IPC_RECV_DONE);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].payload, "req_devinfo");
  EXPECT_EQ(log_.messages(), reader_lines(23));
}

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

TEST(Dispatch, BareNameEntryGetsTheWholeMessage) {
  RecordingTable t({{"ipc_test", IPC_MSG_TYPE_STR}});
  client_info c;
  ClientInfoInit(&c, 9, 10);
  char msg[] = "ipc_test";
  EXPECT_EQ(HandleTAVMessage(msg, 8, t.table(), &c), 0);
  ASSERT_EQ(t.recorder().calls().size(), 1u);
  EXPECT_EQ(t.recorder().calls()[0].payload, "ipc_test");
  EXPECT_EQ(t.recorder().calls()[0].fd, 9);
  EXPECT_EQ(t.recorder().calls()[0].pid, 10);
}

TEST(Dispatch, BareNameEntryThroughTheReceiveStep) {
  LogCapture log;
  RecordingTable t({{"ipc_test", IPC_MSG_TYPE_STR}});
  SocketPair sp;
  client_info c;
  ClientInfoInit(&c, sp.reader(), 1);
  write_all(sp.writer(), "0008ipc_test");
  comm_recv(t.table(), &c);
  ASSERT_EQ(t.recorder().calls().size(), 1u);
  EXPECT_EQ(t.recorder().calls()[0].payload, "ipc_test");
}

TEST(Dispatch, NothingToDispatch) {
  LogCapture log;
  RecordingTable t(daemon_entries());
  client_info c;
  ClientInfoInit(&c, 9, 10);
  EXPECT_EQ(HandleTAVMessage(nullptr, 5, t.table(), &c), 1);
  char msg[] = "unknown,1,x";
  EXPECT_EQ(HandleTAVMessage(msg, 0, t.table(), &c), 1);
  EXPECT_TRUE(log.has("data buffer is not allocated while length is specified"));
  EXPECT_EQ(HandleTAVMessage(msg, 11, t.table(), &c), 1);
  EXPECT_TRUE(log.has("invalid message has been received : unknown,1,x"));
  EXPECT_TRUE(t.recorder().calls().empty());
}

TEST(Dispatch, HandlerResultIsReturned) {
  ipc_mht_t *table = IpcMessageTableInit(1);
  table->entries[0] = {"req_info", IPC_MSG_TYPE_PAYLOAD,
                       [](void *, char *, uint16_t, client_info *) { return 7; }, nullptr};
  client_info c;
  ClientInfoInit(&c, 3, 4);
  char msg[] = "req_info,1,x";
  EXPECT_EQ(HandleTAVMessage(msg, 12, table, &c), 7);
  IpcMessageTableDestroy(table);
}

TEST(Dispatch, EntryOfUnknownTypeEndsTheFrame) {
  LogCapture log;
  RecordingTable t({{"req_info", 7}});
  SocketPair sp;
  client_info c;
  ClientInfoInit(&c, sp.reader(), 1);
  write_all(sp.writer(), frame_of(bytes("req_info,1,a\0", 13)));
  EXPECT_EQ(comm_recv(t.table(), &c), IPC_RECV_DONE);
  EXPECT_TRUE(log.has("message type error : 7"));
  EXPECT_TRUE(log.has("failed to divide response last_msg_off = 0, msg_len = 0, continue parsing"));
  EXPECT_TRUE(t.recorder().calls().empty());
}

}  // namespace
