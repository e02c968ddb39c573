// Fake measurement services and the service table of the core's tests (see fake_services.h).
#include "fake_services.h"

#include <gtest/gtest.h>
#include <stdio.h>


// One slot past the limit and the end after it, so an overlong table can be built.
static tav_service_slot_t g_table[TAV_MAX_SERVICES + 2];

FakeService g_fakes[kMaxFakes];
std::vector<std::string> g_hook_calls;
// The table points into these records, so they need static storage to outlive fakes_install.
static tav_service_t g_records[kMaxFakes];

// Takes the next scripted answer, else the fallback, which is never used up. With neither, it
// fails the test and returns false, and the hook then returns -99 without touching its outputs or
// status.
static bool next_step(FakeService &fake, std::deque<FakeStep> &script, const char *hook,
                      int status, FakeStep *step) {
  // Logged before an answer is looked up, so an unscripted call appears too, for example
  // "ROM.attest(0)".
  g_hook_calls.push_back(fake.name + "." + hook + "(" + std::to_string(status) + ")");
  if (!script.empty()) {
    *step = script.front();
    script.pop_front();
    return true;
  }
  if (fake.otherwise) {
    *step = *fake.otherwise;
    return true;
  }
  ADD_FAILURE() << "unscripted call of " << fake.name << "." << hook;
  return false;
}

static void write_text(char *dst, size_t size, const std::string &text) {
  // Cuts text that is too long and always terminates it, as long as size is not zero.
  snprintf(dst, size, "%s", text.c_str());
}

static void feed(tav_digest_t *ctx, const std::string &bytes) {
  tav_digest_update(ctx, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Every hook's `self` is its fake.
static FakeService &fake_of(void *self) { return *static_cast<FakeService *>(self); }

static int fake_init(void *self) {
  // Counted here only; init calls do not appear in g_hook_calls.
  fake_of(self).init_calls++;
  return fake_of(self).init_result;
}

static int fake_info(void *self, char *state, size_t state_size, int *status) {
  FakeService &fake = fake_of(self);
  FakeStep step;
  if (!next_step(fake, fake.info, "info", *status, &step)) return -99;
  write_text(state, state_size, step.text);
  *status = step.status;
  return step.result;
}

static int fake_attest(void *self, char *path, size_t path_size, char *attribute,
                       size_t attribute_size, tav_digest_t *item, int *status) {
  FakeService &fake = fake_of(self);
  FakeStep step;
  if (!next_step(fake, fake.attest, "attest", *status, &step)) return -99;
  write_text(path, path_size, step.text);
  write_text(attribute, attribute_size, step.attribute);
  feed(item, step.bytes);
  *status = step.status;
  return step.result;
}

static int fake_measure(void *self, tav_digest_t *item, tav_digest_t *mac, int *status) {
  FakeService &fake = fake_of(self);
  FakeStep step;
  if (!next_step(fake, fake.measure, "measure", *status, &step)) return -99;
  feed(item, step.bytes);
  feed(mac, step.bytes);
  *status = step.status;
  return step.result;
}

void fakes_reset() {
  for (FakeService &fake : g_fakes) fake = FakeService();
  for (int i = 0; i < kMaxFakes; i++) g_fakes[i].name = "FAKE" + std::to_string(i);
  // The old entries lead to records whose name pointers refer to the strings just replaced, so
  // they must not stay in use.
  for (tav_service_slot_t &entry : g_table) entry = {nullptr, nullptr};
  g_hook_calls.clear();
}

void fakes_install(int count) {
  // Clearing everything first ends the table right after the new entries, even when fewer are
  // installed than before. With the largest count, kMaxFakes, one empty slot is still left as the
  // end.
  for (tav_service_slot_t &entry : g_table) entry = {nullptr, nullptr};
  for (int i = 0; i < count; i++) {
    const FakeService &f = g_fakes[i];
    // Names and has_ flags are read now, so changing them later needs another install; the name is
    // borrowed from the fake, not copied. Scripts, otherwise and init_result are read through self
    // at each call and may be changed at any time.
    g_records[i] = {f.name.empty() ? nullptr : f.name.c_str(), fake_init, f.has_info ? fake_info : nullptr,
                    f.has_attest ? fake_attest : nullptr, f.has_measure ? fake_measure : nullptr};
    g_table[i] = {&g_records[i], &g_fakes[i]};
  }
}

const tav_service_slot_t *fakes_table() { return g_table; }

// Changes only names and flags, and only ever sets flags, so scripts prepared earlier are kept.
// The enum values are both fake indexes and table positions, which is why the count is 4.
void fakes_daemon_layout() {
  g_fakes[SYS].name = "SYS";
  g_fakes[SYS].has_info = true;
  g_fakes[ROM].name = "ROM";
  g_fakes[ROM].has_attest = g_fakes[ROM].has_measure = true;
  g_fakes[FSCAN].name = "FSCAN";
  g_fakes[FSCAN].has_attest = g_fakes[FSCAN].has_measure = true;
  g_fakes[NETFILTER].name = "NETFILTER";
  g_fakes[NETFILTER].has_info = true;
  fakes_install(4);
}
