// The SYS service: writes "sp:<16 hex digits>,up_seconds:<n>" as the state text of the
// device-information report of each info cycle.
#include "service_sys.h"

#include <stdint.h>
#include <string.h>
#include <sys/sysinfo.h>

#include "common.h"
#include "tav_utils.h"

namespace {

const char kSpLabel[] = "sp:";
const char kUpLabel[] = ",up_seconds:";
// Room required after the "sp:" field for the uptime part: the label, at most eleven
// characters of number and the terminator, with margin.
const size_t kUpRoom = 30;

}  // namespace

int sys_init(void *) { return 0; }

int sys_info(void *, char *state, size_t state_size, int *status) {
  if (state_size <= strlen(kSpLabel)) {
    tav_log_to_file("No buffer size for sys sp info: %lx\n", (unsigned long)state_size);
    return -3;
  }
  memset(state, 0, state_size);
  strcpy(state, kSpLabel);

  // The sample is the address of a local of this call, i.e. a point on the calling
  // thread's stack, written as its bytes lie in memory.
  struct sysinfo info;
  const uint64_t sample = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&info));
  size_t len = strlen(state);
  tav_hex2string(state + len, state_size - len, &sample, sizeof(uint64_t));

  len = strlen(state);
  if (state_size - len < kUpRoom) {
    tav_log_to_file("No buffer size for up_seconds info: %lx\n", (unsigned long)(state_size - len));
    return -3;
  }
  strcat(state, kUpLabel);
  len = strlen(state);

  long uptime = 0;
  if (sysinfo(&info) == 0) uptime = info.uptime;
  tav_itoa(static_cast<int32_t>(uptime), state + len, 10);

  *status = TAV_HOOK_LAST;
  return 0;
}

const tav_service_t service_sys = {"SYS", sys_init, sys_info, nullptr, nullptr};
