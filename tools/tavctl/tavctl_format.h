// How tavctl prints what the daemon sends: one report per block of aligned text or per
// line of JSON, the device-information text, and the attest progress line.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tav.pb.h"

typedef enum { TAVCTL_TEXT, TAVCTL_JSON } tavctl_style_t;

// Text that reaches a report from outside the daemon (file paths, DNS names) arrives
// escaped: every byte outside printable ASCII, '\' and '|' as \xNN (lowercase hex).
// tavctl shows such text as it arrives, in both styles, so a path printed by tavctl is
// the path as the report carries it. This note is part of the usage text.
#define TAVCTL_ESCAPE_NOTE                                                                  \
  "Paths and DNS names in reports are escaped by the daemon: every byte outside printable\n" \
  "ASCII, '\\' and '|' is written as \\xNN (two lowercase hex digits); tavctl prints them\n"  \
  "as they arrive.\n"

// The member's name ("ats_fil", ...), "none" for no member, "unknown" for another tag.
const char *tavctl_member_name(pb_size_t which_data);

// Every text tavctl prints of what the daemon sent (report fields, the device
// information, paths and attributes in verdicts), in every style, is written one way: as
// tavctl_report_text writes it (printable ASCII as it stands, every other byte as \xNN),
// so each byte keeps its identity and JSON output is plain ASCII; in JSON that text is a
// string written by json-c.

// A report, ending in a line feed. Text: a header line "<member> domain=D code=C
// time_ms=T", then one line per field of the member, "  <name padded to 11><value>".
// JSON: one object {"member":..,"domain":..,"code":..,"time_ms":..,<the member's fields>}.
// The SHA-256 fields (sum256, mac256) are printed only when the report carries them. With
// standard_hex every SHA-1 field (sum, mac) is followed by "<name>_standard", the same
// digest in standard hex (tavctl_standard_hex).
std::string tavctl_format_report(const Message &message, tavctl_style_t style, bool standard_hex = false);

// The device-information text of a "resp_info" answer, ending in a line feed. Text: the
// text itself; JSON: {"member":"resp_info","text":..}.
std::string tavctl_format_device_info(const char *text, size_t length, tavctl_style_t style);

// A JSON string literal of the text as tavctl_report_text writes it, by json-c.
std::string tavctl_json_quote(const char *text, size_t length);

// A report's text field for one line of text: printable ASCII as it stands (the daemon's
// escapes "\xNN" included), every other byte (which the daemon's escape never leaves)
// written as \xNN in the same form.
std::string tavctl_report_text(const char *text, size_t length);

// The daemon's hex digits of the SHA-1 fields in value order ("0123465789abcdef": 5 and 6
// trade places), as its own converter writes them.
const std::string &tavctl_digit_table(void);

// A SHA-1 digest in the daemon's digit table (40 digits, or "file:" and 40) in standard
// hex, as sha1sum prints it.
std::string tavctl_standard_hex(const std::string &digest);

// "<counts>, <path>" (counts alone without a path), the path as the report carries it
// (tavctl_report_text), cut from the left to keep the line within width columns, never
// inside an escape.
std::string tavctl_progress_line(const std::string &counts, const char *path, size_t width);
