// Text helpers of the core: digests as hex text with the daemon's digit table or the usual
// one, and integers as text in any base.
#include "tav_utils.h"

#include <stdint.h>

// The daemon's digit table: the digits for 5 and 6 trade places. Every SHA-1 that leaves
// the daemon is written with it, and the receiving side reads it the same way.
static const char k_hex_digits[] = "0123465789abcdef";
// The usual table, for the SHA-256 fields: they are compared with what other tools print.
static const char k_plain_hex_digits[] = "0123456789abcdef";

static size_t hex_with(const char *table, char *dst, size_t dst_size, const void *src,
                       size_t count) {
  // Two characters per byte and a terminator must fit; written so that it cannot overflow.
  if (count >= dst_size / 2 + dst_size % 2) return 0;
  const uint8_t *bytes = static_cast<const uint8_t *>(src);
  for (size_t i = 0; i < count; i++) {
    dst[2 * i] = table[bytes[i] >> 4];
    dst[2 * i + 1] = table[bytes[i] & 0x0f];
  }
  dst[2 * count] = '\0';
  return 2 * count;
}

size_t tav_hex2string(char *dst, size_t dst_size, const void *src, size_t count) {
  return hex_with(k_hex_digits, dst, dst_size, src, count);
}

size_t tav_plain_hex2string(char *dst, size_t dst_size, const void *src, size_t count) {
  return hex_with(k_plain_hex_digits, dst, dst_size, src, count);
}

char *tav_itoa(int value, char *dst, int base) {
  char *digits = dst;
  // The magnitude is taken as unsigned 32-bit, so the most negative int converts too.
  uint32_t magnitude = static_cast<uint32_t>(value);
  if (value < 0) {
    *digits++ = '-';
    magnitude = 0u - magnitude;
  }
  char *end = digits;
  do {
    uint32_t digit = magnitude % static_cast<uint32_t>(base);
    *end++ = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    magnitude /= static_cast<uint32_t>(base);
  } while (magnitude > 0);
  *end = '\0';
  for (char *lo = digits, *hi = end - 1; lo < hi; lo++, hi--) {
    char t = *lo;
    *lo = *hi;
    *hi = t;
  }
  return dst;
}

size_t tav_escape_report_text(const char *in, size_t len, char *out, size_t out_size) {
  static const char kHex[] = "0123456789abcdef";
  if (!out || out_size == 0) return 0;
  size_t o = 0;
  for (size_t i = 0; in && i < len; i++) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    const bool plain = c >= 0x20 && c <= 0x7e && c != '\\' && c != '|';
    const size_t need = plain ? 1 : 4;
    if (o + need >= out_size) break;
    if (plain) {
      out[o++] = static_cast<char>(c);
    } else {
      out[o++] = '\\';
      out[o++] = 'x';
      out[o++] = kHex[c >> 4];
      out[o++] = kHex[c & 0x0f];
    }
  }
  out[o] = '\0';
  return o;
}
