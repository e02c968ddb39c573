// Feeds arbitrary byte streams from a peer through the frame readers and the receive step
// with the daemon's four message names; any crash or out-of-bounds access is a finding.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ipc_mht.h"

namespace {

// Larger inputs are cut: one write must fit into an unread socket buffer.
const size_t kMaxInput = 1 << 16;

volatile uint32_t g_sink;

// Touches every payload byte it is given, so a payload reaching past its frame shows.
int touch_payload(void *, char *payload, uint16_t length, client_info *) {
  uint32_t sum = 0;
  for (uint16_t i = 0; payload && i < length; ++i) sum += static_cast<uint8_t>(payload[i]);
  g_sink = sum;
  return 0;
}

ipc_mht_t *daemon_table() {
  static const char *const kNames[] = {"soc_dl", "client_conn_status", "req_info", "req_query_ticket"};
  ipc_mht_t *table = IpcMessageTableInit(4);
  for (int i = 0; i < 4; ++i) table->entries[i] = {kNames[i], IPC_MSG_TYPE_PAYLOAD, touch_payload, nullptr};
  return table;
}

void write_all(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

bool socket_pair(int sv[2]) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
  int big = 1 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  return true;
}

// The waiting reader over the whole stream, frame after frame, until the peer's close.
void run_waiting_reader(const uint8_t *data, size_t size) {
  int sv[2];
  if (!socket_pair(sv)) return;
  write_all(sv[0], data, size);
  shutdown(sv[0], SHUT_WR);
  for (;;) {
    uint8_t *buf = nullptr;
    int got = 0, announced = 0;
    ipc_data_read_status_t status = IPC_DATA_READ_HEADER;
    const ipc_err_t rc = read_from_fd(sv[1], &buf, &got, &status, &announced);
    if (rc == IPC_OK && (got != announced || buf[got] != 0)) abort();
    free(buf);
    if (rc == IPC_ERR_CLOSED) break;
  }
  close(sv[0]);
  close(sv[1]);
}

// True while the connection stays open after a receive step that gave rc: a frame that
// could not be read ends it, as the task would close it.
bool stays_open(ipc_err_t rc) { return rc == IPC_OK || rc == IPC_ERR_PENDING; }

// Runs the receive step for as long as unread bytes are waiting; false once the
// connection ends.
bool receive_waiting(ipc_mht_t *table, client_info *client) {
  int waiting = 0;
  while (ioctl(client->fd, FIONREAD, &waiting) == 0 && waiting > 0) {
    if (!stays_open(comm_recv(table, client))) return false;
  }
  return true;
}

// The receive step over the stream handed over in pieces of step bytes, with a call
// after each piece for as long as unread bytes are waiting, then until the close.
void run_receive_step(ipc_mht_t *table, const uint8_t *data, size_t size, size_t step) {
  int sv[2];
  if (!socket_pair(sv)) return;
  client_info client;
  ClientInfoInit(&client, sv[1], 1);
  bool open = true;
  for (size_t off = 0; open && off < size; off += step) {
    write_all(sv[0], data + off, size - off < step ? size - off : step);
    open = receive_waiting(table, &client);
  }
  shutdown(sv[0], SHUT_WR);
  while (open) {
    open = stays_open(comm_recv(table, &client));
  }
  ClientInfoClear(&client);
  close(sv[0]);
  close(sv[1]);
}

// The input as the body of one well-formed frame, so bodies are explored directly.
void run_as_body(ipc_mht_t *table, const uint8_t *data, size_t size) {
  if (size > IPC_MAX_BODY_LEN) size = IPC_MAX_BODY_LEN;
  static const char kHex[] = "0123456789abcdef";
  uint8_t *framed = static_cast<uint8_t *>(malloc(size + IPC_FRAME_HEADER_LEN));
  if (!framed) return;
  for (int i = 0; i < IPC_FRAME_HEADER_LEN; ++i) framed[i] = static_cast<uint8_t>(kHex[(size >> (12 - 4 * i)) & 15]);
  if (size) memcpy(framed + IPC_FRAME_HEADER_LEN, data, size);
  run_receive_step(table, framed, size + IPC_FRAME_HEADER_LEN, size + IPC_FRAME_HEADER_LEN);
  free(framed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static ipc_mht_t *table = daemon_table();
  if (size > kMaxInput) size = kMaxInput;
  run_waiting_reader(data, size);
  // The first byte picks how the stream is cut into pieces.
  const size_t step = size ? 1 + data[0] % 16 : 1;
  run_receive_step(table, data, size, step);
  run_receive_step(table, data, size, size ? size : 1);
  run_as_body(table, data, size);
  return 0;
}
