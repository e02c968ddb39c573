// The socket protocol's frames as the tests write and read them: four lowercase hex digits
// of length, then the body; a message body is "name,<length hex>,<payload>\0". With whole
// writes and bounded reads on any socket.
#pragma once

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// The frame of a body.
inline std::string frame_of(const std::string &body) {
  char header[8];
  snprintf(header, sizeof header, "%04zx", body.size());
  return std::string(header, 4) + body;
}

// The frame of the message name carrying payload, as the security agent writes it.
inline std::string message_frame(const std::string &name, const std::string &payload) {
  char field[16];
  snprintf(field, sizeof field, "%zx", payload.size());
  return frame_of(name + "," + field + "," + payload + std::string(1, '\0'));
}

// Writes all of data to fd, going on after short writes and signals; false when the peer
// is gone. A socket's vanished peer fails the write instead of raising SIGPIPE.
inline bool write_all(int fd, const std::string &data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Everything readable from fd until the peer closes.
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads exactly n bytes, waiting at most timeout_ms for each piece.
inline bool read_exact(int fd, std::string *out, size_t n, int timeout_ms) {
  out->clear();
  while (out->size() < n) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const size_t want = n - out->size() < sizeof buf ? n - out->size() : sizeof buf;
    const ssize_t got = recv(fd, buf, want, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

// The body of the next frame on fd, or false when none arrives within timeout_ms.
inline bool read_frame(int fd, std::string *body, int timeout_ms = 5000) {
  std::string header;
  if (!read_exact(fd, &header, 4, timeout_ms)) return false;
  const unsigned long n = strtoul(header.c_str(), nullptr, 16);
  return read_exact(fd, body, n, timeout_ms);
}

// True when the peer ends its side of the stream on fd within timeout_ms, after nothing or
// after what was left in *rest (null: nothing may come before the end).
inline bool reads_end(int fd, int timeout_ms = 5000, std::string *rest = nullptr) {
  std::string got;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ECONNRESET) return false;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (rest) *rest = got;
  return rest || got.empty();
}
