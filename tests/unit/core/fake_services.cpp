// Fake measurement services and the service table of the core's tests (see fake_services.h).
#include "fake_services.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <utility>

// The core reads the table by name; the tests own it. One slot past the limit and the
// null entry after it, so an overlong table can be built.
const tav_service_t *tav_service_table[TAV_MAX_SERVICES + 2];

FakeService g_fakes[kMaxFakes];
std::vector<std::string> g_hook_calls;
static tav_service_t g_records[kMaxFakes];

static bool next_step(FakeService &fake, std::deque<FakeStep> &script, const char *hook,
                      int status, FakeStep *step) {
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
  snprintf(dst, size, "%s", text.c_str());
}

static void feed(tav_digest_t *ctx, const std::string &bytes) {
  tav_digest_update(ctx, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

static int fake_init_at(int i) {
  g_fakes[i].init_calls++;
  return g_fakes[i].init_result;
}

static int fake_info_at(int i, char *state, size_t state_size, int *status) {
  FakeStep step;
  if (!next_step(g_fakes[i], g_fakes[i].info, "info", *status, &step)) return -99;
  write_text(state, state_size, step.text);
  *status = step.status;
  return step.result;
}

static int fake_attest_at(int i, char *path, size_t path_size, char *attribute,
                          size_t attribute_size, tav_digest_t *item, int *status) {
  FakeStep step;
  if (!next_step(g_fakes[i], g_fakes[i].attest, "attest", *status, &step)) return -99;
  write_text(path, path_size, step.text);
  write_text(attribute, attribute_size, step.attribute);
  feed(item, step.bytes);
  *status = step.status;
  return step.result;
}

static int fake_measure_at(int i, tav_digest_t *item, tav_digest_t *mac,
                           int *status) {
  FakeStep step;
  if (!next_step(g_fakes[i], g_fakes[i].measure, "measure", *status, &step)) return -99;
  feed(item, step.bytes);
  feed(mac, step.bytes);
  *status = step.status;
  return step.result;
}

// Hooks are plain function pointers, so each table slot gets its own instances.
template <size_t I>
struct FakeHooks {
  static int init() { return fake_init_at(static_cast<int>(I)); }
  static int info(char *s, size_t n, int *st) { return fake_info_at(static_cast<int>(I), s, n, st); }
  static int attest(char *p, size_t pn, char *a, size_t an, tav_digest_t *item, int *st) {
    return fake_attest_at(static_cast<int>(I), p, pn, a, an, item, st);
  }
  static int measure(tav_digest_t *item, tav_digest_t *mac, int *st) {
    return fake_measure_at(static_cast<int>(I), item, mac, st);
  }
  static tav_service_t record(const FakeService &f) {
    return {f.name.empty() ? nullptr : f.name.c_str(), init, f.has_info ? info : nullptr,
            f.has_attest ? attest : nullptr, f.has_measure ? measure : nullptr};
  }
};

template <size_t... I>
static tav_service_t record_at(int i, std::index_sequence<I...>) {
  static tav_service_t (*const builders[])(const FakeService &) = {FakeHooks<I>::record...};
  return builders[i](g_fakes[i]);
}

void fakes_reset() {
  for (FakeService &fake : g_fakes) fake = FakeService();
  for (int i = 0; i < kMaxFakes; i++) g_fakes[i].name = "FAKE" + std::to_string(i);
  for (const tav_service_t *&entry : tav_service_table) entry = nullptr;
  g_hook_calls.clear();
}

void fakes_install(int count) {
  for (const tav_service_t *&entry : tav_service_table) entry = nullptr;
  for (int i = 0; i < count; i++) {
    g_records[i] = record_at(i, std::make_index_sequence<kMaxFakes>());
    tav_service_table[i] = &g_records[i];
  }
}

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
