// The texts of the local transport's results.
#include "ipc_err.h"

#include <stddef.h>

namespace {

// In the order of ipc_err_t.
const char *const kTexts[] = {
    "ok",
    "missing argument",
    "out of memory",
    "unknown message identifier",
    "too long to be framed",
    "send failed",
    "no such connection",
    "cannot listen",
    "frame not complete yet",
    "peer closed the connection",
    "receive failed",
    "header is not four lowercase hex digits",
    "body too short for a message",
    "no known message name",
    "table entry of unknown type",
    "no separator after the name",
    "no separator after the length field",
    "length field longer than four characters",
    "length field is zero",
    "payload shorter than announced",
    "name followed by other characters",
};

static_assert(sizeof kTexts / sizeof kTexts[0] == IPC_ERR_COUNT, "every result has its text");

}  // namespace

const char *ipc_err_str(ipc_err_t err) {
  const size_t i = static_cast<size_t>(err);
  return i < sizeof kTexts / sizeof kTexts[0] ? kTexts[i] : "unknown";
}
