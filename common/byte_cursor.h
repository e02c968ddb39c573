// A bounds-checked cursor over a received byte range. Every read either gets all the
// bytes it asks for or fails and leaves the cursor where it was, so code that parses
// outside input never does offset arithmetic against a received length by hand.
// Every call is [[nodiscard]]: a read whose failure goes unnoticed would leave its
// destination unset, so the result is always used.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

typedef struct {
  const uint8_t *data;
  size_t size;
  size_t pos;
} byte_cursor_t;

[[nodiscard]] static inline byte_cursor_t cursor_make(const void *data, size_t size) {
  byte_cursor_t c = {static_cast<const uint8_t *>(data), data ? size : 0, 0};
  return c;
}

[[nodiscard]] static inline size_t cursor_left(const byte_cursor_t *c) {
  return c->size - c->pos;
}

// Moves to an absolute offset; the end of the range itself is a valid position.
[[nodiscard]] static inline bool cursor_seek(byte_cursor_t *c, size_t pos) {
  if (pos > c->size) return false;
  c->pos = pos;
  return true;
}

[[nodiscard]] static inline bool cursor_skip(byte_cursor_t *c, size_t n) {
  if (n > cursor_left(c)) return false;
  c->pos += n;
  return true;
}

[[nodiscard]] static inline const uint8_t *cursor_ptr(const byte_cursor_t *c) {
  return c->data + c->pos;
}

[[nodiscard]] static inline bool cursor_get_bytes(byte_cursor_t *c, void *dst, size_t n) {
  if (n > cursor_left(c)) return false;
  if (n) memcpy(dst, c->data + c->pos, n);
  c->pos += n;
  return true;
}

[[nodiscard]] static inline bool cursor_get_u8(byte_cursor_t *c, uint8_t *v) {
  return cursor_get_bytes(c, v, 1);
}

[[nodiscard]] static inline bool cursor_get_be16(byte_cursor_t *c, uint16_t *v) {
  uint8_t b[2];
  if (!cursor_get_bytes(c, b, 2)) return false;
  *v = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return true;
}

[[nodiscard]] static inline bool cursor_get_be32(byte_cursor_t *c, uint32_t *v) {
  uint8_t b[4];
  if (!cursor_get_bytes(c, b, 4)) return false;
  *v = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
       (static_cast<uint32_t>(b[2]) << 8) | b[3];
  return true;
}

// Reads one byte at an absolute offset without moving the cursor.
[[nodiscard]] static inline bool cursor_peek_at(const byte_cursor_t *c, size_t off, uint8_t *v) {
  if (off >= c->size) return false;
  *v = c->data[off];
  return true;
}

// A cursor over [off, off + len) of this range, positioned at its start.
[[nodiscard]] static inline bool cursor_sub(const byte_cursor_t *c, size_t off, size_t len,
                                           byte_cursor_t *out) {
  if (off > c->size || len > c->size - off) return false;
  *out = cursor_make(c->data + off, len);
  return true;
}
