// Internals of the common layer that its units share and that tests drive directly:
// the text rules behind the directory, configuration and logging calls, and the reset
// of every process-wide value to its initial state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common.h"

// The built-in configuration record: every field points to its default text.
extern const tav_config_t k_tav_config_defaults;

// Where each field of the record comes from in the file; section and key match exactly.
typedef struct {
  const char *section;
  const char *name;
  const char *tav_config_t::*field;
} tav_config_key_t;
extern const tav_config_key_t k_tav_config_keys[];
extern const size_t k_tav_config_key_count;

// Home directory from the target of the executable's link (empty or null when it could
// not be read): everything up to the slash before "bin/tavd" or "sbin/tavd", else the
// whole target; the default home when that is empty; always ending in "/". A new heap
// text, or null.
char *tav_home_from_link_target(const char *target);

// Resolves a value-locator field ("<scheme>string:<value>" or
// "<scheme>textfile:<path>:<regex>") into out (size bytes, at most 255 characters kept).
// Writes def when the field is malformed or resolves to nothing; the result says why.
typedef enum {
  TAV_LOCATOR_RESOLVED = 0,
  TAV_LOCATOR_NOT_A_LOCATOR,   // no scheme, or neither form after it
  TAV_LOCATOR_NO_FILE,         // the text file cannot be read
  TAV_LOCATOR_BAD_EXPRESSION,  // refused (see tav_regex_refusal) or not compiled
  TAV_LOCATOR_NO_MATCH,        // no match, or an empty one
} tav_locator_result_t;
const char *tav_locator_result_str(tav_locator_result_t result);
tav_locator_result_t tav_resolve_locator(const char *field, const char *scheme, const char *def,
                                         char *out, size_t size);

// Why a regular expression of the value locator is refused before it is compiled (one
// that would make the compiler take far more memory or time than a locator needs), or
// null when it may be compiled. The rule is explained with its code.
const char *tav_regex_refusal(const char *expression);

// Decimal conversion in the manner of atoi, without its undefined overflow: leading
// white space, an optional sign, then digits; clamped to the 32-bit range.
int32_t tav_parse_decimal(const char *text);

// Appends len bytes of a log message to out as printable text: line feed, carriage return
// and every other control byte become \n, \r or \xNN; when keep_final_newline is set a
// line feed as the last byte stays as it is. Returns the bytes written (out_size - 1 at
// most, always terminated); out_size must be at least 4 * len + 1 to keep everything.
size_t tav_escape_log_text(const char *in, size_t len, bool keep_final_newline, char *out,
                           size_t out_size);

// make_common_dirs with another directory than "/dev/socket" for the local sockets.
int tav_make_common_dirs_in(const char *socket_dir, char *failed = nullptr, size_t size = 0);

// Maps one random byte to a character of the installation id ("0"-"9", "a"-"z"), or
// returns -1 for the bytes 252 to 255, which would favour the first four characters.
int tav_id_char_from_byte(uint8_t byte);
// Fills len characters of a new installation id from the kernel's random source and
// terminates it (out holds len + 1 bytes); 0, or -1 when no random bytes can be had.
int tav_generate_installation_id(char *out, size_t len);

// The millisecond clock's arithmetic: seconds times 1000 plus microseconds / 1000.
uint64_t tav_ms_from_timeval(int64_t sec, int64_t usec);

// Puts every setting, directory text and the configuration record back to the values
// the process starts with, releasing the heap copies made since.
// For tests, which run many start-ups in one process; never called by the daemon.
void tav_common_reset_for_tests(void);
// Forgets the lines held for an unknown log directory and closes the day file.
void tav_log_reset_for_tests(void);
