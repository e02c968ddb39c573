// The local socket's frame format: building, writing and reading frames, and taking a
// received message apart into its name, length field and payload.
#include "ipc_message.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include "byte_cursor.h"
#include "common.h"
#include "ipc_peer.h"

namespace {

struct message_name_t {
  ipc_message_id_t id;
  const char *name;
};

// Every identifier that builds a message with payload, and its name on the wire.
const message_name_t kPayloadMessages[] = {
    {IPC_MSG_SOC_UL, "soc_ul"},
    {IPC_MSG_SOC_DL, "soc_dl"},
    {IPC_MSG_CLIENT_CONN_STATUS, "client_conn_status"},
    {IPC_MSG_REQ_INFO, "req_info"},
    {IPC_MSG_RESP_INFO, "resp_info"},
    {IPC_MSG_REQ_QUERY_TICKET, "req_query_ticket"},
    {IPC_MSG_RESP_QUERY_TICKET, "resp_query_ticket"},
};

const char kTestMessage[] = "ipc_test";

const char *payload_message_name(ipc_message_id_t id) {
  for (const message_name_t &m : kPayloadMessages)
    if (m.id == id) return m.name;
  return nullptr;
}

// ---- Writing --------------------------------------------------------------------------

// Writes the header and the body of one frame with as few sends as the socket takes:
// one, unless the peer's buffer is full, so the reader wakes once a frame. A stream send
// may take fewer bytes than asked for, or be interrupted by a signal; either would leave
// half a frame on the wire, so both are continued. MSG_NOSIGNAL turns a vanished peer
// into EPIPE instead of killing the daemon. 0, or -1 with errno; *written counts the
// bytes that went out either way.
int send_frame(int fd, const uint8_t *header, size_t header_len, const uint8_t *body, size_t body_len,
               size_t *written) {
  struct iovec parts[2] = {{const_cast<uint8_t *>(header), header_len}, {const_cast<uint8_t *>(body), body_len}};
  const size_t total = header_len + body_len;
  *written = 0;
  while (*written < total) {
    // The parts not yet sent in whole, the first of them from where the last send ended.
    struct iovec rest[2];
    int count = 0;
    size_t skip = *written;
    for (const struct iovec &part : parts) {
      if (skip >= part.iov_len) {
        skip -= part.iov_len;
        continue;
      }
      rest[count++] = {static_cast<uint8_t *>(part.iov_base) + skip, part.iov_len - skip};
      skip = 0;
    }
    struct msghdr out = {};
    out.msg_iov = rest;
    out.msg_iovlen = static_cast<size_t>(count);
    ssize_t w = sendmsg(fd, &out, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The peer has not read for the whole send time limit and the frame may be cut
        // short: the stream can never be in step again, so the connection is shut down
        // and its owner removes it when it reads the end.
        const int saved = errno;
        tav_log_to_file("peer of socket %d stopped reading, connection shut down", fd);
        shutdown(fd, SHUT_RDWR);
        errno = saved;
      }
      return -1;
    }
    *written += static_cast<size_t>(w);
  }
  return 0;
}

// ---- Reading --------------------------------------------------------------------------

int lower_hex_digit(uint8_t ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// Notes the sender of one received piece in the frame: a piece without credentials, or
// from another process or user than the pieces before it, makes the sender unknown.
// Descriptors a peer passes along are never kept.
void note_sender(ipc_frame_t *f, struct msghdr *msg, bool first) {
  int pid = -1;
  int64_t uid = -1;
  for (struct cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
      struct ucred cred;
      memcpy(&cred, CMSG_DATA(c), sizeof cred);
      // The kernel gives pid 0 for a sender it cannot name in the daemon's namespace.
      if (cred.pid > 0) {
        pid = cred.pid;
        uid = cred.uid;
      }
    } else if (c->cmsg_type == SCM_RIGHTS) {
      const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int passed;
        memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        close(passed);
      }
    }
  }
  if (msg->msg_flags & MSG_CTRUNC) pid = -1;
  if (first) {
    f->sender_pid = pid;
    f->sender_uid = uid;
  } else if (f->sender_pid != pid || f->sender_uid != uid) {
    f->sender_pid = -1;
    f->sender_uid = -1;
  }
}

// One receive into dst with the sender's credentials noted in the frame. Pieces from
// different senders are never merged into one receive on a socket with SO_PASSCRED.
ssize_t recv_piece(int fd, uint8_t *dst, size_t n, int flags, ipc_frame_t *f) {
  struct iovec iov = {dst, n};
  union {
    struct cmsghdr align;
    char buf[CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(4 * sizeof(int))];
  } control;
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof control.buf;
  const ssize_t got = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  if (got > 0) {
    const bool first = f->header_got == 0 && f->got == 0 && f->read_status == IPC_DATA_READ_HEADER;
    note_sender(f, &msg, first);
  }
  return got;
}

// Receives into dst[*have, want) until all of it is in. Interrupted receives are
// retried (and counted): failing them would leave the stream in the middle of a frame. In
// the non-waiting mode an empty socket ends the call with IPC_ERR_PENDING, the bytes so far
// kept in *have. The EAGAIN handling of the waiting mode (only seen with a receive time
// limit on the socket) differs between header and body, as the frame reader always did.
ipc_err_t fill(int fd, ipc_frame_t *f, uint8_t *dst, uint32_t want, uint32_t *have, ipc_read_mode_t mode,
               bool header) {
  const int flags = mode == IPC_READ_NOWAIT ? MSG_DONTWAIT : 0;
  while (*have < want) {
    ssize_t n = recv_piece(fd, dst + *have, want - *have, flags, f);
    if (n > 0) {
      *have += static_cast<uint32_t>(n);
      continue;
    }
    if (n == 0) return IPC_ERR_CLOSED;
    const int err = errno;
    if (err == EINTR) {
      ++f->interrupted;
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (mode == IPC_READ_NOWAIT) return IPC_ERR_PENDING;
      if (!header) return IPC_ERR_RECEIVE;
      ++f->retried_empty;
      continue;
    }
    f->error = err;
    errno = err;  // for the caller: a reset connection is told apart
    return IPC_ERR_RECEIVE;
  }
  return IPC_OK;
}

// The four header bytes are in: validate them and prepare the zeroed body buffer, whose
// extra byte after the body lets the body be searched as text.
ipc_err_t accept_header(ipc_frame_t *f) {
  uint32_t n = 0;
  if (!ipc_parse_header(f->header, &n)) return IPC_ERR_HEADER;
  f->payload_len = n;
  f->read_status = IPC_DATA_READ_PAYLOAD;
  f->buf = static_cast<uint8_t *>(calloc(1, n + 1));
  return f->buf ? IPC_OK : IPC_ERR_NO_MEMORY;
}

// ---- Taking a message apart -----------------------------------------------------------

// Offset of the first ',' at or after from, as a text search: it stops at a zero byte
// and at the end of the received range.
bool find_separator(const byte_cursor_t *c, size_t from, size_t *at) {
  uint8_t b = 0;
  for (size_t i = from; cursor_peek_at(c, i, &b) && b != 0; ++i) {
    if (b == ',') {
      *at = i;
      return true;
    }
  }
  return false;
}

// Reads a length field of at most four characters the way a "%x" scan does: leading
// blanks and a "0x" prefix are skipped, digits of either case are taken up to the
// first other character, and a field without digits is 0.
uint32_t parse_length_field(const char *field, size_t chars) {
  char text[IPC_LENGTH_FIELD_MAX + 1] = {0};
  memcpy(text, field, chars < IPC_LENGTH_FIELD_MAX ? chars : IPC_LENGTH_FIELD_MAX);
  const char *p = text;
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  uint32_t value = 0;
  for (; isxdigit(static_cast<unsigned char>(*p)); ++p)
    value = value * 16 + static_cast<uint32_t>(isdigit(static_cast<unsigned char>(*p))
                                                   ? *p - '0'
                                                   : tolower(static_cast<unsigned char>(*p)) - 'a' + 10);
  return value;
}


}  // namespace

// ---- Building and writing -------------------------------------------------------------

ipc_err_t IpcMessageBuildBody(uint8_t **out, uint32_t *size, const char *payload, uint32_t length, const char *name) {
  if (size) *size = 0;
  if (!out || !size) {
    tav_log_to_file("null msg_data");
    return IPC_ERR_ARGUMENT;
  }
  if (!payload) {
    tav_log_to_file("null info string");
    return IPC_ERR_ARGUMENT;
  }
  char field[IPC_LENGTH_FIELD_MAX + 1] = {0};
  const int chars = snprintf(field, sizeof field, "%x", length);
  const size_t name_len = strlen(name);
  const uint64_t total = static_cast<uint64_t>(length) + name_len + static_cast<uint64_t>(chars) + 3;
  // A length field or body wider than four hex digits cannot be framed; building it
  // anyway would put a truncated length on the wire.
  if (chars > IPC_LENGTH_FIELD_MAX || total > IPC_MAX_BODY_LEN) {
    tav_log_to_file("payload too long to be framed : %u", length);
    return IPC_ERR_TOO_LONG;
  }
  uint8_t *body = static_cast<uint8_t *>(calloc(1, total));
  if (!body) {
    tav_log_to_file("fatal : not enough memory");
    return IPC_ERR_NO_MEMORY;
  }
  uint8_t *p = body;
  memcpy(p, name, name_len);
  p += name_len;
  *p++ = ',';
  memcpy(p, field, static_cast<size_t>(chars));
  p += chars;
  *p++ = ',';
  if (length) memcpy(p, payload, length);
  // The zero terminator is the last byte, already there from calloc.
  *out = body;
  *size = static_cast<uint32_t>(total);
  return IPC_OK;
}

ipc_err_t IpcMessageBuild(ipc_message_id_t id, ipc_message_t *msg, const char *payload, uint32_t length) {
  if (!msg) {
    tav_log_to_file("message is NULL");
    return IPC_ERR_ARGUMENT;
  }
  if (id == IPC_MSG_TEST) {
    uint8_t *body = static_cast<uint8_t *>(calloc(1, sizeof kTestMessage));
    if (!body) {
      tav_log_to_file("fatal : not enough memory");
      msg->length = 0;
      return IPC_ERR_NO_MEMORY;
    }
    memcpy(body, kTestMessage, sizeof kTestMessage - 1);
    msg->data = body;
    msg->length = sizeof kTestMessage - 1;
    return IPC_OK;
  }
  const char *name = payload_message_name(id);
  if (!name) return IPC_ERR_UNKNOWN_ID;
  return IpcMessageBuildBody(&msg->data, &msg->length, payload, length, name);
}

ipc_err_t IpcMessageSend(int fd, ipc_message_t *msg, pthread_mutex_t *lock) {
  if (!msg) {
    tav_log_to_file("null data pointer");
    return IPC_ERR_ARGUMENT;
  }
  if (fd < 0) {
    tav_log_to_file("invalid socket %d", fd);
    return IPC_ERR_ARGUMENT;
  }
  if (!msg->data) {
    tav_log_to_file("null data pointer");
    return IPC_ERR_ARGUMENT;
  }
  // A hand-made record longer than four hex digits would get a five-digit header.
  if (msg->length > IPC_MAX_BODY_LEN) {
    tav_log_to_file("payload too long to be framed : %u", msg->length);
    return IPC_ERR_TOO_LONG;
  }
  if (lock) pthread_mutex_lock(lock);
  ipc_err_t rc = IPC_OK;
  if (msg->length == 0) {
    tav_log_to_file("0 length required");
  } else {
    char header[IPC_FRAME_HEADER_LEN + 1];
    snprintf(header, sizeof header, "%04x", static_cast<unsigned>(static_cast<uint16_t>(msg->length)));
    size_t written = 0;
    if (send_frame(fd, reinterpret_cast<const uint8_t *>(header), IPC_FRAME_HEADER_LEN, msg->data, msg->length,
                   &written) < 0) {
      const int err = errno;
      // Which part of the frame could not be written, as the reader would see it.
      if (written < IPC_FRAME_HEADER_LEN)
        tav_log_to_file("error while writing message header to socket : %s", strerror(err));
      else
        tav_log_to_file("error while writing to socket : %s", strerror(err));
      errno = err;
      rc = IPC_ERR_SEND;
    }
  }
  if (lock) pthread_mutex_unlock(lock);
  return rc;
}

// ---- Reading --------------------------------------------------------------------------

bool ipc_parse_header(const uint8_t header[IPC_FRAME_HEADER_LEN], uint32_t *length) {
  byte_cursor_t c = cursor_make(header, IPC_FRAME_HEADER_LEN);
  uint32_t n = 0;
  uint8_t ch = 0;
  while (cursor_get_u8(&c, &ch)) {
    const int d = lower_hex_digit(ch);
    if (d < 0) return false;
    n = n * 16 + static_cast<uint32_t>(d);
  }
  *length = n;
  return true;
}

void ipc_frame_init(ipc_frame_t *frame) {
  memset(frame, 0, sizeof *frame);
  frame->sender_pid = -1;
  frame->sender_uid = -1;
}

uint8_t *ipc_frame_take(ipc_frame_t *frame) {
  uint8_t *buf = frame->buf;
  frame->buf = nullptr;
  frame->active = false;
  frame->header_got = 0;
  frame->got = 0;
  return buf;
}

void ipc_frame_release(ipc_frame_t *frame) { free(ipc_frame_take(frame)); }

ipc_err_t ipc_frame_read(int fd, ipc_frame_t *f, ipc_read_mode_t mode) {
  f->interrupted = 0;
  f->retried_empty = 0;
  f->error = 0;
  if (!f->active) {
    f->active = true;
    f->read_status = IPC_DATA_READ_HEADER;
    f->sender_pid = -1;
    f->sender_uid = -1;
  }
  if (f->read_status == IPC_DATA_READ_HEADER) {
    ipc_err_t rc = fill(fd, f, f->header, IPC_FRAME_HEADER_LEN, &f->header_got, mode, true);
    if (rc != IPC_OK) return rc;
    rc = accept_header(f);
    if (rc != IPC_OK) return rc;
  }
  if (f->read_status == IPC_DATA_READ_PAYLOAD) {
    const ipc_err_t rc = fill(fd, f, f->buf, f->payload_len, &f->got, mode, false);
    if (rc != IPC_OK) return rc;
    f->read_status = IPC_DATA_READ_DONE;
  }
  return IPC_OK;
}

ipc_frame_progress_t ipc_frame_progress(const ipc_frame_t *f) {
  if (!f->active) return IPC_FRAME_IDLE;
  switch (f->read_status) {
    case IPC_DATA_READ_HEADER:
      return IPC_FRAME_HEADER;
    case IPC_DATA_READ_PAYLOAD:
      return IPC_FRAME_BODY;
    default:
      return IPC_FRAME_DONE;
  }
}

void ipc_frame_log(const ipc_peer_log_t *log, ipc_frame_progress_t before, const ipc_frame_t *f, ipc_err_t rc) {
  const ipc_frame_progress_t after = ipc_frame_progress(f);
  if (before == IPC_FRAME_IDLE && after != IPC_FRAME_IDLE) IpcLogPeer(log, "looking forward 4 bytes for header");
  if (f->interrupted) IpcLogPeer(log, "error EINTR");
  if (f->retried_empty) IpcLogPeer(log, "error EAGAIN");
  if (before <= IPC_FRAME_HEADER && after >= IPC_FRAME_BODY) {
    IpcLogPeer(log, "header is valid : %d", static_cast<int>(f->payload_len));
    if (rc == IPC_ERR_NO_MEMORY)
      IpcLogPeer(log, "fatal : not enough memory");
    else
      IpcLogPeer(log, "looking forward %d bytes for payload", static_cast<int>(f->payload_len));
  }
  if (before != IPC_FRAME_DONE && after == IPC_FRAME_DONE && rc == IPC_OK)
    IpcLogPeer(log, "read : %d bytes of payload", static_cast<int>(f->got));
  switch (rc) {
    case IPC_ERR_CLOSED:
      IpcLogListener(log ? log->budget : nullptr, IPC_LOG_DISCONNECT, "remote socket disconnected");
      break;
    case IPC_ERR_RECEIVE:
      // The waiting mode's empty body receive gives up without a line of its own.
      if (f->error) IpcLogPeer(log, "error while reading from local socket : %d", f->error);
      break;
    case IPC_ERR_HEADER:
      IpcLogPeer(log, "header is not valid");
      break;
    default:
      break;
  }
}

ipc_err_t read_from_fd(int fd, uint8_t **buf, int *got, ipc_data_read_status_t *status, int *announced) {
  if (fd < 0) {
    tav_log_to_file("fatal : invalid fd : %d", fd);
    return IPC_ERR_ARGUMENT;
  }
  if (!got || !buf) {
    tav_log_to_file("output length is NULL");
    return IPC_ERR_ARGUMENT;
  }
  ipc_frame_t f;
  ipc_frame_init(&f);
  const ipc_err_t rc = ipc_frame_read(fd, &f, IPC_READ_WAIT);
  ipc_frame_log(nullptr, IPC_FRAME_IDLE, &f, rc);
  if (status) *status = f.read_status;
  if (f.read_status != IPC_DATA_READ_HEADER) {
    if (announced) *announced = static_cast<int>(f.payload_len);
    *buf = f.buf;
  }
  if (rc == IPC_OK) *got = static_cast<int>(f.got);
  return rc;
}

// ---- Taking a message apart -----------------------------------------------------------

const char *starts_with(const char *text, const char *prefix) {
  if (!text || !prefix) return nullptr;
  return strncmp(text, prefix, strlen(prefix)) == 0 ? text : nullptr;
}

ipc_err_t IpcMessageDivide(const uint8_t *buf, uint32_t total, uint32_t off, const char *name,
                           ipc_message_view_t *out) {
  memset(out, 0, sizeof *out);
  out->offset = off;
  out->resume = off;
  const byte_cursor_t body = cursor_make(buf, total);
  size_t sep1 = 0, sep2 = 0;
  if (!find_separator(&body, off, &sep1)) {
    out->resume = off + 1;
    return IPC_ERR_NO_SEPARATOR;
  }
  out->resume = static_cast<uint32_t>(sep1 + 1);
  if (!find_separator(&body, sep1 + 1, &sep2)) return IPC_ERR_NO_SECOND_SEPARATOR;
  out->resume = static_cast<uint32_t>(sep2);
  const size_t chars = sep2 - sep1 - 1;
  if (chars > IPC_LENGTH_FIELD_MAX) return IPC_ERR_LENGTH_FIELD;
  const uint32_t length = parse_length_field(reinterpret_cast<const char *>(buf) + sep1 + 1, chars);
  out->announced = length;
  if (length == 0) return IPC_ERR_LENGTH_ZERO;
  // Only what was received counts: a frame is complete as read, nothing more is awaited.
  if (total - sep2 - 1 < length) return IPC_ERR_PAYLOAD_SHORT;
  // The extent counts the name, not what stands before the first comma.
  out->length = static_cast<uint16_t>(strlen(name) + chars + length + 2);
  out->resume = off + out->length;
  // A name found as the prefix of a longer word leaves the payload short by the extra
  // characters within that extent: it is not taken.
  if (sep1 != off + strlen(name)) return IPC_ERR_NAME_EXTENDED;
  out->payload = reinterpret_cast<const char *>(buf) + sep2 + 1;
  out->payload_len = static_cast<uint16_t>(length);
  return IPC_OK;
}
