// Text helpers of the core: hex text with the daemon's digit table, and integer text.
#pragma once

#include <stddef.h>

size_t tav_hex2string(char *dst, size_t dst_size, const void *src, size_t count);
char *tav_itoa(int value, char *dst, int base);
