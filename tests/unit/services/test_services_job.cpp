// Whole info cycles, attest jobs and measure jobs through the real core with the services
// SYS, ROM and FSCAN over a fixture tree; every report is decoded and checked against
// digests computed here with OpenSSL.
#include <string.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoded_command.h"
#include "fscan_test_util.h"
#include "service_fscan.h"
#include "service_rom.h"
#include "service_sys.h"
#include "tav_core.h"

// This program's registry: the services under test, without the network capture.
const tav_service_t *tav_service_table[] = {&service_sys, &service_rom, &service_fscan, nullptr};

namespace {

struct Published {
  std::vector<std::string> reports;
  std::vector<std::string> topics;
  std::vector<void *> users;
};

int capture(const char *topic, const uint8_t *data, unsigned long length, void *user) {
  Published *p = static_cast<Published *>(user);
  p->reports.emplace_back(reinterpret_cast<const char *>(data), length);
  p->topics.emplace_back(topic);
  p->users.push_back(user);
  return 0;
}

struct Expected {
  std::string path;
  std::string attribute;
  std::string bytes;  // the item's content
};

class ServicesJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok());
    elf_ = std::string("\x7f" "ELF", 4) + std::string(5000, 'e');
    for (size_t i = 0; i < 300000; i++) blob_ += static_cast<char>((i * 131) ^ (i >> 9));
    ASSERT_TRUE(fx_.file("prot/a.bin", blob_));
    ASSERT_TRUE(fx_.file("prot/empty", ""));
    ASSERT_TRUE(fx_.file("prot/sub/lib.so", elf_, 0755));
    ASSERT_TRUE(fx_.file("inittab", kInittab));
    table_ = new ProtectedPaths({fx_.path("prot"), fx_.path("missing"), fx_.path("inittab")});

    session_ = tav_init("TAV_LINUX", "TAV_LINUX_DEV");
    ASSERT_NE(session_, nullptr);
    tav_connection(session_, capture, &published_);
    tav_on_connected(session_);
  }
  void TearDown() override { delete table_; }

  // Steps until a report with member `last` has been published; returns the reports of
  // that run.
  std::vector<Message> step_until(pb_size_t last) {
    const size_t first = published_.reports.size();
    for (int i = 0; i < 100000; i++) {
      now_ += 200;
      EXPECT_EQ(tav_stepping(session_, now_), 0);
      if (published_.reports.size() > first && decoded_report(published_.reports.back()).which_data == last) break;
    }
    std::vector<Message> run;
    for (size_t i = first; i < published_.reports.size(); i++) run.push_back(decoded_report(published_.reports[i]));
    return run;
  }

  // ROM first, then the files in walk order, then the scan's closing item (empty).
  std::vector<Expected> expected_items() const {
    const rom_region_t &r = rom_cursor.regions[0];
    uint8_t be[16];
    for (int i = 0; i < 8; i++) {
      be[i] = static_cast<uint8_t>(r.addr >> (56 - 8 * i));
      be[8 + i] = static_cast<uint8_t>(r.size >> (56 - 8 * i));
    }
    const std::string rom(reinterpret_cast<const char *>(static_cast<uintptr_t>(r.addr)), r.size);
    return {
        {"mem:" + daemon_hex(be, 8) + "/" + daemon_hex(be + 8, 8), "type:2", rom},
        {fx_.path("prot/a.bin"), "mode:100644|size:300000|type:0", blob_},
        {fx_.path("prot/empty"), "mode:100644|size:0|type:0", ""},
        {fx_.path("prot/sub/lib.so"), "mode:100755|size:5004|type:1", elf_},
        {fx_.path("inittab"), "mode:100644|size:" + std::to_string(strlen(kInittab)) + "|type:0", kInittab},
        {"", "", ""},
    };
  }

  static constexpr const char *kInittab = "id:3:initdefault:\nsi::sysinit:/etc/rc.sysinit\n";
  FixtureDir fx_;
  ProtectedPaths *table_ = nullptr;
  std::string blob_, elf_;
  tav_session_t *session_ = nullptr;
  Published published_;
  uint64_t now_ = 1700000000000ull;
};

TEST_F(ServicesJob, InfoCycleThenAttestThenMeasure) {
  // The first step starts an info cycle: SYS reports, ROM and FSCAN have no info hook.
  const std::vector<Message> info = step_until(Message_dev_inf_tag);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].domain, 1u);
  EXPECT_EQ(info[0].code, 0u);
  EXPECT_EQ(info[0].time_ms, now_);
  EXPECT_TRUE(std::regex_match(info[0].data.dev_inf.state,
                               std::regex("sp:[0-9a-f]{16},up_seconds:[0-9]+")))
      << info[0].data.dev_inf.state;
  EXPECT_EQ(published_.topics[0], "/sys/TAV_LINUX/TAV_LINUX_DEV/security/upstream");
  EXPECT_EQ(published_.users[0], &published_);
  for (int i = 0; i < 3; i++) tav_stepping(session_, now_ += 200);  // finish the cycle
  ASSERT_EQ(published_.reports.size(), 1u);

  const std::vector<Expected> items = expected_items();
  ASSERT_GT(items[0].bytes.size(), 0u) << "the ROM lookup failed";

  // Attest: one report per item with its digest, then the end report.
  const uint64_t attest_id = 0x1122334455667788ull;
  const std::string attest_cmd = encoded_command(Message_ats_cmd_tag, attest_id);
  tav_on_message(session_, reinterpret_cast<const uint8_t *>(attest_cmd.data()), attest_cmd.size());
  const std::vector<Message> attest = step_until(Message_ats_end_tag);
  ASSERT_EQ(attest.size(), items.size() + 1);
  std::string digests;
  for (size_t i = 0; i < items.size(); i++) {
    SCOPED_TRACE(items[i].path);
    const Message &m = attest[i];
    ASSERT_EQ(m.which_data, Message_ats_fil_tag);
    EXPECT_EQ(m.domain, 1u);
    EXPECT_EQ(m.code, 1u);
    EXPECT_EQ(m.data.ats_fil.cmd, attest_id);
    EXPECT_EQ(std::string(m.data.ats_fil.path), items[i].path);
    EXPECT_EQ(std::string(m.data.ats_fil.attribute), items[i].attribute);
    EXPECT_EQ(std::string(m.data.ats_fil.sum), openssl_sha1_hex(items[i].bytes));
    digests += openssl_sha1(items[i].bytes);
  }
  const Message &end = attest.back();
  EXPECT_EQ(end.code, 1u);
  EXPECT_EQ(end.data.ats_end.cmd, attest_id);
  EXPECT_EQ(end.data.ats_end.total, items.size());
  EXPECT_EQ(std::string(end.data.ats_end.sum), "file:" + openssl_sha1_hex(digests));

  // Measure: no item reports, one result over the same items, then the end report.
  const uint64_t measure_id = 0x0102030405060708ull;
  const std::string measure_cmd = encoded_command(Message_mes_cmd_tag, measure_id);
  tav_on_message(session_, reinterpret_cast<const uint8_t *>(measure_cmd.data()), measure_cmd.size());
  const std::vector<Message> measure = step_until(Message_mes_end_tag);
  ASSERT_EQ(measure.size(), 2u);
  ASSERT_EQ(measure[0].which_data, Message_mes_fil_tag);
  EXPECT_EQ(measure[0].code, 2u);
  EXPECT_EQ(measure[0].data.mes_fil.cmd, measure_id);
  EXPECT_EQ(std::string(measure[0].data.mes_fil.sum), openssl_sha1_hex(digests));
  std::string mac_input(reinterpret_cast<const char *>(&measure_id), 8);  // little-endian host
  for (const Expected &e : items) mac_input += e.bytes;
  EXPECT_EQ(std::string(measure[0].data.mes_fil.mac), openssl_sha1_hex(mac_input));
  ASSERT_EQ(measure[1].which_data, Message_mes_end_tag);
  EXPECT_EQ(measure[1].code, 2u);
  EXPECT_EQ(measure[1].data.mes_end.cmd, measure_id);
  EXPECT_EQ(measure[1].data.mes_end.total, 1u);
  EXPECT_EQ(measure[1].time_ms, measure[0].time_ms);

  // A second attest job walks everything again from the start, with the same sums.
  const std::string again = encoded_command(Message_ats_cmd_tag, attest_id + 1);
  tav_on_message(session_, reinterpret_cast<const uint8_t *>(again.data()), again.size());
  const std::vector<Message> second = step_until(Message_ats_end_tag);
  ASSERT_EQ(second.size(), attest.size());
  EXPECT_STREQ(second.back().data.ats_end.sum, end.data.ats_end.sum);
}

}  // namespace
