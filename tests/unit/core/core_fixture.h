// The fixture of the core's session tests: fakes reset, log captured, and one session
// created over the fakes the test installs and wired to capture_publish.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "core_test_util.h"
#include "fake_services.h"
#include "log_capture.h"
#include "tav_core.h"
#include "tav_core_internal.h"

// A step time well after the epoch; every test counts from it.
constexpr uint64_t kT0 = 1700000000000ull;

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes_reset();
    g_published.clear();
  }

  // Creates the session over the installed table and wires it to capture_publish; what
  // was logged, called or published before is forgotten.
  tav_session_t *open_session(bool connected = true) {
    session_ = tav_init("TAV_LINUX", "TAV_LINUX_DEV", fakes_table());
    EXPECT_NE(session_, nullptr);
    if (session_ == nullptr) return nullptr;
    tav_connection(session_, capture_publish, &g_publish_token);
    tav_configure(session_, &settings_);
    if (connected) tav_on_connected(session_);
    g_hook_calls.clear();
    g_published.clear();
    log_.clear();
    return session_;
  }

  tav_intake_t send(const std::string &payload) {
    return tav_on_message(session_, reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
  }
  tav_intake_t send_attest(uint64_t time_ms) { return send(command_bytes(Message_ats_cmd_tag, 0, time_ms)); }
  tav_intake_t send_measure(uint64_t time_ms) { return send(command_bytes(Message_mes_cmd_tag, 0, time_ms)); }

  // Steps `calls` times at the same time; every call must succeed.
  void step(int calls = 1, uint64_t now_ms = kT0) {
    for (int i = 0; i < calls; i++) ASSERT_EQ(tav_stepping(session_, now_ms), 0);
  }

  // The published reports decoded with nanopb.
  Message report(size_t index) {
    Message message;
    memset(&message, 0, sizeof message);
    EXPECT_LT(index, g_published.size());
    if (index < g_published.size()) {
      EXPECT_TRUE(nanopb_decode(g_published[index].bytes, &message));
    }
    return message;
  }

  LogCapture log_;
  tav_session_t *session_ = nullptr;
  // The settings the session's jobs follow: the built-in ones unless a test changes them.
  tav_settings_t settings_ = [] {
    tav_settings_t s;
    tav_settings_default(&s);
    return s;
  }();
};
