// Text helpers of the core: hex text with the daemon's digit table or the usual one, and
// integer text.
#pragma once

#include <stddef.h>

size_t tav_hex2string(char *dst, size_t dst_size, const void *src, size_t count);
// The same with the usual digit table "0123456789abcdef": the text of the SHA-256 fields,
// which is read beside other tools' SHA-256 and is the same as theirs.
size_t tav_plain_hex2string(char *dst, size_t dst_size, const void *src, size_t count);
char *tav_itoa(int value, char *dst, int base);

// Writes len bytes of outside text (a file path, a DNS name) into out as printable ASCII
// for a report's string field: every byte outside 0x20-0x7e, '\\' and '|' become "\xNN"
// (lowercase hex), so a report always decodes as UTF-8 and outside text can never forge
// a field separator. Well-formed text is unchanged. Returns the characters written;
// out is always terminated and never ends in half an escape (4 * len + 1 bytes keep all).
size_t tav_escape_report_text(const char *in, size_t len, char *out, size_t out_size);
