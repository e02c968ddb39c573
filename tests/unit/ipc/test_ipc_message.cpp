// Tests of the frame format: building and writing messages byte for byte, reading frames
// over socket pairs, and taking received messages apart.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "ipc_message.h"
#include "ipc_test_util.h"
#include "log_capture.h"

namespace {

// Builds the string from m.length, so zero bytes inside the body survive. A record whose data is
// null gives an empty string instead of being dereferenced.
std::string body_of(const ipc_message_t &m) {
  return m.data ? std::string(reinterpret_cast<const char *>(m.data), m.length) : std::string();
}

// Builds id with payload and writes it to a socket pair; the bytes that arrived.
std::string wire_bytes(ipc_message_id_t id, const std::string &payload) {
  ipc_message_t m = {0, nullptr};
  EXPECT_EQ(IpcMessageBuild(id, &m, payload.data(), static_cast<uint32_t>(payload.size())), IPC_OK);
  SocketPair sp;
  EXPECT_EQ(IpcMessageSend(sp.writer(), &m, nullptr), IPC_OK);
  free(m.data);
  sp.close_end(0);
  return read_all(sp.reader());
}

// ---- Building -------------------------------------------------------------------------

struct BuildCase {
  ipc_message_id_t id;
  const char *name;
};

class BuildEveryId : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildEveryId, PayloadMessageIsNameLengthFieldPayloadAndTerminator) {
  const BuildCase &c = GetParam();
  ipc_message_t m = {0, nullptr};
  ASSERT_EQ(IpcMessageBuild(c.id, &m, "a,\0b", 4), IPC_OK);
  EXPECT_EQ(body_of(m), std::string(c.name) + bytes(",4,a,\0b\0", 8));
  EXPECT_EQ(m.length, strlen(c.name) + 1 + 4 + 3);
  free(m.data);
}

// IPC_MSG_TEST is absent because its body is the bare name, without length field, payload or
// terminator.
INSTANTIATE_TEST_SUITE_P(Ids, BuildEveryId,
                         ::testing::Values(BuildCase{IPC_MSG_SOC_UL, "soc_ul"}, BuildCase{IPC_MSG_SOC_DL, "soc_dl"},
                                           BuildCase{IPC_MSG_CLIENT_CONN_STATUS, "client_conn_status"},
                                           BuildCase{IPC_MSG_REQ_INFO, "req_info"},
                                           BuildCase{IPC_MSG_RESP_INFO, "resp_info"},
                                           BuildCase{IPC_MSG_REQ_QUERY_TICKET, "req_query_ticket"},
                                           BuildCase{IPC_MSG_RESP_QUERY_TICKET, "resp_query_ticket"}));

// The numbers are pinned because inserting or reordering an enumerator would shift them unnoticed.
// The gaps between them are what the test of unassigned identifiers relies on.
TEST(BuildMessage, IdentifierValuesAreFixed) {
  EXPECT_EQ(IPC_MSG_TEST, 0);
  EXPECT_EQ(IPC_MSG_SOC_UL, 100);
  EXPECT_EQ(IPC_MSG_SOC_DL, 101);
  EXPECT_EQ(IPC_MSG_CLIENT_CONN_STATUS, 102);
  EXPECT_EQ(IPC_MSG_REQ_INFO, 120);
  EXPECT_EQ(IPC_MSG_RESP_INFO, 121);
  EXPECT_EQ(IPC_MSG_REQ_QUERY_TICKET, 122);
  EXPECT_EQ(IPC_MSG_RESP_QUERY_TICKET, 123);
}

TEST(BuildMessage, TestMessageIsTheBareName) {
  ipc_message_t m = {0, nullptr};
  ASSERT_EQ(IpcMessageBuild(IPC_MSG_TEST, &m, "ignored", 7), IPC_OK);
  EXPECT_EQ(body_of(m), "ipc_test");
  ASSERT_NE(m.data, nullptr);
  EXPECT_EQ(m.data[8], 0);  // a zero byte follows, outside the body
  free(m.data);
}

TEST(BuildMessage, UnassignedIdentifierLeavesTheRecordUntouched) {
  uint8_t sentinel = 0;
  for (int id : {1, 99, 103, 110, 119, 124, 200}) {
    ipc_message_t m = {77, &sentinel};
    EXPECT_EQ(IpcMessageBuild(static_cast<ipc_message_id_t>(id), &m, "abc", 3), IPC_ERR_UNKNOWN_ID) << id;
    EXPECT_EQ(m.length, 77u) << id;
    EXPECT_EQ(m.data, &sentinel) << id;
  }
}

TEST(BuildMessage, FailuresAreLogged) {
  LogCapture log;
  EXPECT_EQ(IpcMessageBuild(IPC_MSG_SOC_UL, nullptr, "abc", 3), IPC_ERR_ARGUMENT);
  EXPECT_TRUE(log.has("message is NULL"));

  uint8_t sentinel = 0;
  ipc_message_t m = {5, &sentinel};
  EXPECT_EQ(IpcMessageBuild(IPC_MSG_SOC_UL, &m, nullptr, 3), IPC_ERR_ARGUMENT);
  EXPECT_TRUE(log.has("null info string"));
  EXPECT_EQ(m.length, 0u);
  EXPECT_EQ(m.data, &sentinel);

  uint32_t size = 5;
  EXPECT_EQ(IpcMessageBuildBody(nullptr, &size, "abc", 3, "soc_ul"), IPC_ERR_ARGUMENT);
  EXPECT_TRUE(log.has("null msg_data"));
  EXPECT_EQ(size, 0u);
}

TEST(BuildMessage, PayloadBeyondOneFrameIsRefused) {
  LogCapture log;
  // soc_ul: 6 name characters, 4 length digits, 3 separators and terminator.
  const uint32_t largest = IPC_MAX_BODY_LEN - 6 - 4 - 3;
  std::string payload(largest + 1, 'x');
  uint8_t *body = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(IpcMessageBuildBody(&body, &size, payload.data(), largest, "soc_ul"), IPC_OK);
  EXPECT_EQ(size, IPC_MAX_BODY_LEN);
  free(body);
  body = nullptr;
  EXPECT_EQ(IpcMessageBuildBody(&body, &size, payload.data(), largest + 1, "soc_ul"), IPC_ERR_TOO_LONG);
  EXPECT_EQ(body, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(log.has("payload too long to be framed : " + std::to_string(largest + 1)));
  EXPECT_EQ(IpcMessageBuildBody(&body, &size, payload.data(), 0x10000, "soc_ul"), IPC_ERR_TOO_LONG);
}

// ---- Writing: the worked examples byte for byte ---------------------------------------

struct WireCase {
  const char *what;
  ipc_message_id_t id;
  std::string payload;
  std::string frame;
};

class WorkedExample : public ::testing::TestWithParam<WireCase> {};

TEST_P(WorkedExample, IsWrittenByteForByte) {
  const WireCase &c = GetParam();
  EXPECT_EQ(wire_bytes(c.id, c.payload), c.frame) << c.what;
}

// 93 is 5d in hexadecimal, so the reply built from it exercises a length field of two digits.
const std::string kDevInfo(93, 'd');

// The header counts the body without its own four characters. For the 5-byte report the body is
// "soc_ul,5," (9) + 5 + 1 terminator = 15, written 000f, and the frame is 19 bytes. For
// "disconnected" it is 18 + 3 + 12 + 1 = 34, written 0022, with the payload length 12 as c. The
// test message has no terminator on the wire, so its header is 0008.
INSTANTIATE_TEST_SUITE_P(
    Frames, WorkedExample,
    ::testing::Values(
        WireCase{"report of 5 bytes", IPC_MSG_SOC_UL, bytes("\x08\x01\x12\x01\x41", 5),
                 bytes("000f" "soc_ul,5," "\x08\x01\x12\x01\x41" "\0", 19)},
        WireCase{"empty report", IPC_MSG_SOC_UL, "", bytes("000a" "soc_ul,0,\0", 14)},
        WireCase{"connected", IPC_MSG_CLIENT_CONN_STATUS, "connected",
                 bytes("001f" "client_conn_status,9,connected\0", 35)},
        WireCase{"disconnected", IPC_MSG_CLIENT_CONN_STATUS, "disconnected",
                 bytes("0022" "client_conn_status,c,disconnected\0", 38)},
        WireCase{"device-information request", IPC_MSG_REQ_INFO, "req_devinfo",
                 bytes("0017" "req_info,b,req_devinfo\0", 27)},
        WireCase{"device-information reply", IPC_MSG_RESP_INFO, kDevInfo,
                 "006b" "resp_info,5d," + kDevInfo + std::string(1, '\0')},
        WireCase{"test message", IPC_MSG_TEST, "", "0008" "ipc_test"}));

TEST(SendMessage, FailuresAreLoggedAndNothingIsWritten) {
  LogCapture log;
  SocketPair sp;
  EXPECT_EQ(IpcMessageSend(sp.writer(), nullptr, nullptr), IPC_ERR_ARGUMENT);
  EXPECT_TRUE(log.has("null data pointer"));
  uint8_t body[4] = {'a', 'b', 'c', 0};
  ipc_message_t m = {3, body};
  EXPECT_EQ(IpcMessageSend(-1, &m, nullptr), IPC_ERR_ARGUMENT);
  EXPECT_TRUE(log.has("invalid socket -1"));

  // The record an unassigned identifier left alone has no body.
  ipc_message_t untouched = {0, nullptr};
  IpcMessageBuild(static_cast<ipc_message_id_t>(110), &untouched, "abc", 3);
  log.clear();
  EXPECT_EQ(IpcMessageSend(sp.writer(), &untouched, nullptr), IPC_ERR_ARGUMENT);
  EXPECT_TRUE(log.has("null data pointer"));

  ipc_message_t empty = {0, body};
  EXPECT_EQ(IpcMessageSend(sp.writer(), &empty, nullptr), IPC_OK);
  EXPECT_TRUE(log.has("0 length required"));
  sp.close_end(0);
  EXPECT_EQ(read_all(sp.reader()), "");
}

TEST(SendMessage, VanishedPeerFailsWithoutSignal) {
  LogCapture log;
  SocketPair sp;
  sp.close_end(1);
  uint8_t body[3] = {'a', 'b', 'c'};
  ipc_message_t m = {3, body};
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  EXPECT_EQ(IpcMessageSend(sp.writer(), &m, nullptr), IPC_ERR_SEND);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_TRUE(log.has(std::string("error while writing message header to socket : ") + strerror(EPIPE)));
}

TEST(SendMessage, FrameGoesOutInOneSendSoTheReaderWakesOnce) {
  // A packet socket pair keeps each send a record of its own: the first record read is
  // all that the first send wrote.
  SocketPair sp(SOCK_SEQPACKET);
  uint8_t body[3] = {'a', 'b', 'c'};
  ipc_message_t m = {3, body};
  EXPECT_EQ(IpcMessageSend(sp.writer(), &m, nullptr), IPC_OK);
  char record[64];
  const ssize_t n = recv(sp.reader(), record, sizeof record, MSG_DONTWAIT);
  EXPECT_EQ(std::string(record, n > 0 ? static_cast<size_t>(n) : 0), "0003abc");
}

// The lock of the socket's owner is held around the whole frame: while another thread
// holds it, nothing of the frame is written; afterwards all of it is, and the lock is free.
TEST(SendMessage, WritesNothingWhileAnotherThreadHoldsTheLock) {
  SocketPair sp;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&lock);
  uint8_t body[3] = {'a', 'b', 'c'};
  ipc_message_t m = {3, body};
  ipc_err_t rc = IPC_ERR_SEND;
  std::thread sender([&] { rc = IpcMessageSend(sp.writer(), &m, &lock); });
  struct pollfd readable = {sp.reader(), POLLIN, 0};
  EXPECT_EQ(poll(&readable, 1, 50), 0) << "a frame was written under another thread's lock";
  pthread_mutex_unlock(&lock);
  sender.join();
  EXPECT_EQ(rc, IPC_OK);
  sp.close_end(0);
  EXPECT_EQ(read_all(sp.reader()), "0003abc");
  ASSERT_EQ(pthread_mutex_trylock(&lock), 0);
  pthread_mutex_unlock(&lock);
  pthread_mutex_destroy(&lock);
}

TEST(SendMessage, PeerGoneAfterTheHeaderIsLoggedAsABodyFailure) {
  LogCapture log;
  SocketPair sp;
  sp.shrink_send_buffer();
  std::string payload(60000, 'x');
  ipc_message_t m = {static_cast<uint32_t>(payload.size()), reinterpret_cast<uint8_t *>(&payload[0])};
  ipc_err_t rc = IPC_OK;
  std::thread sender([&] { rc = IpcMessageSend(sp.writer(), &m, nullptr); });
  // The header and some of the body arrive; then the reader goes away mid-frame.
  std::string got;
  char buf[64];
  while (got.size() < 8) {
    const ssize_t n = recv(sp.reader(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  sp.close_end(1);
  sender.join();
  EXPECT_EQ(rc, IPC_ERR_SEND);
  EXPECT_EQ(got.substr(0, 4), "ea60");
  const std::vector<std::string> lines = log.messages();
  auto logged = [&](const std::string &start) {
    for (const std::string &line : lines)
      if (line.compare(0, start.size(), start) == 0) return true;
    return false;
  };
  EXPECT_TRUE(logged("error while writing to socket : ")) << ::testing::PrintToString(lines);
  EXPECT_FALSE(logged("error while writing message header to socket"));
}

void on_signal(int) {}

// Installs a do-nothing handler without SA_RESTART, so blocking calls fail with EINTR.
struct InterruptingSignal {
  // The previous action is kept so that the destructor can restore it. The object has to outlive
  // the thread being signalled, since the default action of SIGUSR1 would end the process; the
  // tests declare it first and it is destroyed last.
  struct sigaction old;
  InterruptingSignal() {
    struct sigaction sa;
    // Zeroing leaves sa_flags at 0, and that is what keeps SA_RESTART off. With the flag set, the
    // kernel could resume the blocked call and the EINTR path would not be exercised.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGUSR1, &sa, &old);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

TEST(SendMessage, InterruptedAndShortSendsStillWriteTheWholeFrame) {
  InterruptingSignal sig;
  SocketPair sp;
  sp.shrink_send_buffer();
  std::string payload(60000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  ipc_message_t m = {0, nullptr};
  ASSERT_EQ(IpcMessageBuild(IPC_MSG_SOC_UL, &m, payload.data(), static_cast<uint32_t>(payload.size())), IPC_OK);
  const std::string expected = frame_of(body_of(m));

  std::atomic<bool> done{false};
  ipc_err_t rc = IPC_ERR_SEND;
  std::thread sender([&] {
    rc = IpcMessageSend(sp.writer(), &m, nullptr);
    done = true;
  });
  // The sender blocks on the full socket; each signal interrupts the send, which then
  // has written only part of the body.
  std::string got;
  char buf[512];
  auto drain = [&] {
    ssize_t n;
    while ((n = recv(sp.reader(), buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
  };
  while (!done) {
    pthread_kill(sender.native_handle(), SIGUSR1);
    ssize_t n = recv(sp.reader(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  drain();
  sender.join();
  free(m.data);
  EXPECT_EQ(rc, IPC_OK);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

// ---- Reading --------------------------------------------------------------------------

struct ReadResult {
  ipc_err_t rc;
  std::string body;  // the buffer's first got bytes
  int got;
  int announced;
  ipc_data_read_status_t status;
  bool zero_after;  // the buffer holds a zero byte after the body
};

ReadResult read_frame(int fd) {
  ReadResult r{IPC_OK, "", -1, -1, IPC_DATA_READ_DONE, false};
  uint8_t *buf = nullptr;
  r.rc = read_from_fd(fd, &buf, &r.got, &r.status, &r.announced);
  if (buf && r.rc == IPC_OK) {
    r.body.assign(reinterpret_cast<char *>(buf), static_cast<size_t>(r.got));
    r.zero_after = buf[r.got] == 0;
  }
  free(buf);
  return r;
}

TEST(ReadFrame, WholeFrameWithItsLogLines) {
  LogCapture log;
  SocketPair sp;
  ASSERT_TRUE(write_all(sp.writer(), frame_of("hello")));
  ReadResult r = read_frame(sp.reader());
  EXPECT_EQ(r.rc, IPC_OK);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.got, 5);
  EXPECT_EQ(r.announced, 5);
  EXPECT_EQ(r.status, IPC_DATA_READ_DONE);
  EXPECT_TRUE(r.zero_after);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"looking forward 4 bytes for header", "header is valid : 5",
                                                      "looking forward 5 bytes for payload",
                                                      "read : 5 bytes of payload"}));
}

struct HeaderCase {
  const char *header;
  ipc_err_t rc;
  int announced;  // when valid
};

class ReadHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ReadHeader, OnlyFourLowercaseHexDigitsAreAccepted) {
  const HeaderCase &c = GetParam();
  SocketPair sp;
  ASSERT_TRUE(write_all(sp.writer(), c.header));
  if (c.rc == IPC_OK) {
    ASSERT_TRUE(write_all(sp.writer(), std::string(static_cast<size_t>(c.announced), 'x')));
  }
  ReadResult r = read_frame(sp.reader());
  EXPECT_EQ(r.rc, c.rc) << c.header;
  if (c.rc == IPC_OK) {
    EXPECT_EQ(r.announced, c.announced);
    EXPECT_EQ(r.got, c.announced);
  } else {
    EXPECT_EQ(r.status, IPC_DATA_READ_HEADER);
  }
}

INSTANTIATE_TEST_SUITE_P(Headers, ReadHeader,
                         ::testing::Values(HeaderCase{"00a0", IPC_OK, 160}, HeaderCase{"00A0", IPC_ERR_HEADER, 0},
                                           HeaderCase{"0010", IPC_OK, 16}, HeaderCase{"ffff", IPC_OK, 65535},
                                           HeaderCase{"0x10", IPC_ERR_HEADER, 0}, HeaderCase{" 010", IPC_ERR_HEADER, 0},
                                           HeaderCase{"000g", IPC_ERR_HEADER, 0}, HeaderCase{"-001", IPC_ERR_HEADER, 0}));

TEST(ReadFrame, RefusedHeaderConsumesFourBytesOnly) {
  LogCapture log;
  SocketPair sp;
  ASSERT_TRUE(write_all(sp.writer(), "00A0" + frame_of("next")));
  EXPECT_EQ(read_frame(sp.reader()).rc, IPC_ERR_HEADER);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"looking forward 4 bytes for header", "header is not valid"}));
  ReadResult r = read_frame(sp.reader());
  EXPECT_EQ(r.rc, IPC_OK);
  EXPECT_EQ(r.body, "next");
}

TEST(ReadFrame, EmptyBodyGivesOneZeroByte) {
  SocketPair sp;
  ASSERT_TRUE(write_all(sp.writer(), "0000"));
  ReadResult r = read_frame(sp.reader());
  EXPECT_EQ(r.rc, IPC_OK);
  EXPECT_EQ(r.got, 0);
  EXPECT_EQ(r.announced, 0);
  EXPECT_TRUE(r.zero_after);
}

TEST(ReadFrame, PiecesAreAssembled) {
  SocketPair sp;
  const std::string frame = frame_of("client_conn_status,9,connected");
  std::thread writer([&] {
    // Header in two pieces, body in three.
    for (const std::string &piece : {frame.substr(0, 2), frame.substr(2, 2), frame.substr(4, 5), frame.substr(9, 11),
                                     frame.substr(20)}) {
      write_all(sp.writer(), piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ReadResult r = read_frame(sp.reader());
  writer.join();
  EXPECT_EQ(r.rc, IPC_OK);
  EXPECT_EQ(r.body, "client_conn_status,9,connected");
}

struct ClosedCase {
  const char *what;
  std::string sent;
  ipc_data_read_status_t status;
};

class ReadPeerClosed : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ReadPeerClosed, SaysThePeerClosed) {
  const ClosedCase &c = GetParam();
  LogCapture log;
  SocketPair sp;
  ASSERT_TRUE(write_all(sp.writer(), c.sent));
  sp.close_end(0);
  ReadResult r = read_frame(sp.reader());
  EXPECT_EQ(r.rc, IPC_ERR_CLOSED) << c.what;
  EXPECT_EQ(r.status, c.status) << c.what;
  EXPECT_TRUE(log.has("remote socket disconnected")) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Closes, ReadPeerClosed,
                         ::testing::Values(ClosedCase{"before the header", "", IPC_DATA_READ_HEADER},
                                           ClosedCase{"during the header", "00", IPC_DATA_READ_HEADER},
                                           ClosedCase{"during the body", "0005ab", IPC_DATA_READ_PAYLOAD}));

TEST(ReadFrame, ArgumentsAreChecked) {
  LogCapture log;
  uint8_t *buf = nullptr;
  int got = 0;
  EXPECT_EQ(read_from_fd(-1, &buf, &got, nullptr, nullptr), IPC_ERR_ARGUMENT);
  EXPECT_TRUE(log.has("fatal : invalid fd : -1"));
  SocketPair sp;
  EXPECT_EQ(read_from_fd(sp.reader(), &buf, nullptr, nullptr, nullptr), IPC_ERR_ARGUMENT);
  EXPECT_TRUE(log.has("output length is NULL"));
  EXPECT_EQ(buf, nullptr);
}

// Whether thread tid of this process sleeps (in a blocking call) now.
bool thread_sleeps(pid_t tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  FILE *f = fopen(path, "r");
  if (!f) return false;
  char line[512] = {0};
  const bool read = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char *end = read ? strrchr(line, ')') : nullptr;
  return end && end[1] == ' ' && end[2] == 'S';
}

TEST(ReadFrame, InterruptedReceiveIsRetriedAndSaidOnce) {
  InterruptingSignal sig;
  LogCapture log;
  SocketPair sp;
  ReadResult r{};
  std::atomic<pid_t> tid{0};
  std::thread reader([&] {
    tid = gettid();
    r = read_frame(sp.reader());
  });
  // Interrupt the blocked receive again and again (a signal that comes just before the
  // receive has nothing to interrupt), then send the frame.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(eventually([&] { return tid != 0 && thread_sleeps(tid); }));
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(write_all(sp.writer(), frame_of("abc")));
  reader.join();
  EXPECT_EQ(r.rc, IPC_OK);
  EXPECT_EQ(r.body, "abc");
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"looking forward 4 bytes for header", "error EINTR",
                                                      "header is valid : 3", "looking forward 3 bytes for payload",
                                                      "read : 3 bytes of payload"}));
}

// The reader itself writes no line: it says how far it came and why it stopped, and its
// caller writes the lines of each call once (ipc_frame_log).
TEST(ReadFrame, NonWaitingReaderKeepsPartialFramesAndWritesNothing) {
  LogCapture log;
  SocketPair sp;
  ipc_frame_t f;
  ipc_frame_init(&f);
  const std::string frame = frame_of("abcde");
  const size_t cuts[] = {2, 4, 6, frame.size()};
  const ipc_frame_progress_t progress[] = {IPC_FRAME_HEADER, IPC_FRAME_HEADER, IPC_FRAME_BODY, IPC_FRAME_BODY};
  std::vector<std::string> lines;
  size_t sent = 0;
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ipc_frame_read(sp.reader(), &f, IPC_READ_NOWAIT), IPC_ERR_PENDING) << sent;
    EXPECT_EQ(ipc_frame_progress(&f), progress[i]) << sent;
    ASSERT_TRUE(write_all(sp.writer(), frame.substr(sent, cuts[i] - sent)));
    sent = cuts[i];
  }
  EXPECT_EQ(ipc_frame_read(sp.reader(), &f, IPC_READ_NOWAIT), IPC_OK);
  EXPECT_TRUE(log.messages().empty()) << log.text();
  EXPECT_EQ(f.read_status, IPC_DATA_READ_DONE);
  EXPECT_EQ(f.got, 5u);
  uint8_t *buf = ipc_frame_take(&f);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buf)), "abcde");
  free(buf);
  ipc_frame_release(&f);
}

// What one non-waiting read call says for what the peer sent, and the lines its caller
// writes for it.
struct VerdictCase {
  const char *what;
  std::string sent;
  bool closed;  // the peer closes after sending
  ipc_err_t rc;
  std::vector<std::string> lines;
};

class ReadVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ReadVerdict, IsAReasonWithItsLines) {
  const VerdictCase &c = GetParam();
  LogCapture log;
  SocketPair sp;
  ASSERT_TRUE(write_all(sp.writer(), c.sent));
  if (c.closed) sp.close_end(0);
  ipc_frame_t f;
  ipc_frame_init(&f);
  const ipc_frame_progress_t before = ipc_frame_progress(&f);
  const ipc_err_t rc = ipc_frame_read(sp.reader(), &f, IPC_READ_NOWAIT);
  EXPECT_EQ(rc, c.rc) << c.what << ": " << ipc_err_str(rc);
  ipc_frame_log(nullptr, before, &f, rc);
  EXPECT_EQ(log.messages(), c.lines) << c.what;
  ipc_frame_release(&f);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReadVerdict,
    ::testing::Values(
        VerdictCase{"nothing yet", "", false, IPC_ERR_PENDING, {"looking forward 4 bytes for header"}},
        VerdictCase{"half a header", "00", false, IPC_ERR_PENDING, {"looking forward 4 bytes for header"}},
        VerdictCase{"header only", "0003", false, IPC_ERR_PENDING,
                    {"looking forward 4 bytes for header", "header is valid : 3", "looking forward 3 bytes for payload"}},
        VerdictCase{"whole frame", "0001a", false, IPC_OK,
                    {"looking forward 4 bytes for header", "header is valid : 1", "looking forward 1 bytes for payload",
                     "read : 1 bytes of payload"}},
        VerdictCase{"bad header", "00A0", false, IPC_ERR_HEADER,
                    {"looking forward 4 bytes for header", "header is not valid"}},
        VerdictCase{"closed at once", "", true, IPC_ERR_CLOSED,
                    {"looking forward 4 bytes for header", "remote socket disconnected"}},
        VerdictCase{"closed in the body", "0005ab", true, IPC_ERR_CLOSED,
                    {"looking forward 4 bytes for header", "header is valid : 5", "looking forward 5 bytes for payload",
                     "remote socket disconnected"}}));

TEST(ReadFrame, EveryResultHasItsOwnText) {
  std::set<std::string> texts;
  for (int i = 0; i < IPC_ERR_COUNT; ++i) {
    const std::string text = ipc_err_str(static_cast<ipc_err_t>(i));
    EXPECT_NE(text, "unknown") << i;
    EXPECT_TRUE(texts.insert(text).second) << text;
  }
  EXPECT_STREQ(ipc_err_str(IPC_ERR_COUNT), "unknown");
  EXPECT_STREQ(ipc_err_str(IPC_ERR_HEADER), "header is not four lowercase hex digits");
}

// ---- Taking messages apart ------------------------------------------------------------

TEST(StartsWith, PrefixRule) {
  // A match returns the text itself, not the position after the prefix. A text shorter than the
  // prefix doesn't match, while an empty prefix matches at once.
  const char *text = "req_query_ticket";
  EXPECT_EQ(starts_with(text, "req_query_ticket"), text);
  EXPECT_EQ(starts_with(text, "req_"), text);
  EXPECT_EQ(starts_with(text, "req_info"), nullptr);
  EXPECT_EQ(starts_with("req", "req_info"), nullptr);
  EXPECT_EQ(starts_with(text, ""), text);
  EXPECT_EQ(starts_with(nullptr, "x"), nullptr);
}

struct DivideCase {
  const char *what;
  std::string body;
  const char *name;
  uint32_t offset;
  ipc_err_t rc;
  uint16_t length;      // the extent, when known
  uint32_t resume;
  bool taken;           // the payload is taken: then it is this
  std::string payload;
};

class DividePayload : public ::testing::TestWithParam<DivideCase> {};

TEST_P(DividePayload, FindsTheExtentAndThePayloadInOnePass) {
  const DivideCase &c = GetParam();
  LogCapture log;
  // As the reader leaves it: the body, then a zero byte of its own.
  std::string buf = c.body + std::string(1, '\0');
  ipc_message_view_t m;
  const ipc_err_t rc = IpcMessageDivide(reinterpret_cast<const uint8_t *>(buf.data()),
                                        static_cast<uint32_t>(c.body.size()), c.offset, c.name, &m);
  EXPECT_EQ(rc, c.rc) << c.what << ": " << ipc_err_str(rc);
  EXPECT_EQ(m.resume, c.resume) << c.what;
  EXPECT_EQ(m.offset, c.offset) << c.what;
  if (rc == IPC_OK || rc == IPC_ERR_NAME_EXTENDED) {
    EXPECT_EQ(m.length, c.length) << c.what;
  }
  if (c.taken) {
    ASSERT_NE(m.payload, nullptr) << c.what;
    EXPECT_EQ(std::string(m.payload, m.payload_len), c.payload) << c.what;
    EXPECT_EQ(m.payload_len, m.announced) << c.what;
    EXPECT_EQ(m.payload + m.payload_len, buf.data() + c.offset + m.length) << c.what;
  } else {
    EXPECT_EQ(m.payload, nullptr) << c.what;
    EXPECT_EQ(m.payload_len, 0) << c.what;
  }
  EXPECT_TRUE(log.messages().empty()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, DividePayload,
    ::testing::Values(
        DivideCase{"connected", bytes("client_conn_status,9,connected\0", 31), "client_conn_status", 0, IPC_OK, 30, 30,
                   true, "connected"},
        DivideCase{"connected without terminator", "client_conn_status,9,connected", "client_conn_status", 0, IPC_OK,
                   30, 30, true, "connected"},
        DivideCase{"device-information reply", "resp_info,5d," + std::string(93, 'd') + std::string(1, '\0'),
                   "resp_info", 0, IPC_OK, 106, 106, true, std::string(93, 'd')},
        DivideCase{"length field 0", bytes("soc_dl,0,\0", 10), "soc_dl", 0, IPC_ERR_LENGTH_ZERO, 0, 8, false, ""},
        DivideCase{"length field of five characters", bytes("soc_dl,00005,abcde\0", 19), "soc_dl", 0,
                   IPC_ERR_LENGTH_FIELD, 0, 12, false, ""},
        DivideCase{"payload short", bytes("soc_dl,a,abc\0", 13), "soc_dl", 0, IPC_ERR_PAYLOAD_SHORT, 0, 8, false, ""},
        DivideCase{"no separator", "soc_dl", "soc_dl", 0, IPC_ERR_NO_SEPARATOR, 0, 1, false, ""},
        DivideCase{"separator after a zero byte", bytes("soc_dl\0,1,x", 11), "soc_dl", 0, IPC_ERR_NO_SEPARATOR, 0, 1,
                   false, ""},
        DivideCase{"one separator", "soc_dl,5", "soc_dl", 0, IPC_ERR_NO_SECOND_SEPARATOR, 0, 7, false, ""},
        DivideCase{"name with an extra character", bytes("soc_dlX,3,abc\0", 14), "soc_dl", 0, IPC_ERR_NAME_EXTENDED,
                   12, 12, false, ""},
        DivideCase{"commas and zero bytes in the payload", bytes("soc_dl,5,a,\0,b\0", 15), "soc_dl", 0, IPC_OK, 14,
                   14, true, bytes("a,\0,b", 5)},
        DivideCase{"length field scanned like %x", bytes("soc_dl, 0x3,abc\0", 16), "soc_dl", 0, IPC_OK, 15, 15,
                   true, "abc"},
        DivideCase{"uppercase length field", bytes("soc_dl,A,0123456789\0", 20), "soc_dl", 0, IPC_OK, 19, 19,
                   true, "0123456789"},
        DivideCase{"signed length field", bytes("soc_dl,-1,abc\0", 14), "soc_dl", 0, IPC_ERR_LENGTH_ZERO, 0, 9,
                   false, ""},
        DivideCase{"message further in", bytes("xxsoc_dl,2,ab\0", 14), "soc_dl", 2, IPC_OK, 11, 13, true, "ab"}));

}  // namespace
