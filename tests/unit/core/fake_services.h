// Fake measurement services for the core's tests: each hook follows a script of answers
// and records every call, and the test fills the service table it makes sessions with.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tav_service.h"

// One answer of a hook: its result, the status word it leaves, the texts it writes
// (info: state in `text`; attest: path in `text`, plus `attribute`) and the bytes it feeds
// into the item context (measure: into the MAC context too).
struct FakeStep {
  int result = 0;
  int status = TAV_HOOK_LAST;
  std::string text;
  std::string attribute;
  std::string bytes;
};

struct FakeService {
  std::string name;
  bool has_info = false, has_attest = false, has_measure = false;
  int init_result = 0;
  std::deque<FakeStep> info, attest, measure;
  // Answer given once the script of a hook is used up; without one that is a test failure.
  std::optional<FakeStep> otherwise;
  int init_calls = 0;
};

// Up to one fake per table slot, plus one to overfill the table.
constexpr int kMaxFakes = TAV_MAX_SERVICES + 1;
extern FakeService g_fakes[kMaxFakes];

// Every hook call in order, as "<name>.<hook>(<status on entry>)".
extern std::vector<std::string> g_hook_calls;

// Forgets all fakes, calls and the table.
void fakes_reset();
// Fills the table with the first `count` fakes (records built from their flags, each fake
// the `self` of its hooks) and ends it; a fake whose name is "" gets a null name.
void fakes_install(int count);
// The table the tests' sessions are made with.
const tav_service_slot_t *fakes_table();

// The four services of the daemon's table, as fakes with the daemon's hook slots:
// SYS (info), ROM (attest, measure), FSCAN (attest, measure), NETFILTER (info).
void fakes_daemon_layout();
enum { SYS = 0, ROM = 1, FSCAN = 2, NETFILTER = 3 };
