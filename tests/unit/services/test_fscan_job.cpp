// Attest and measure jobs over the file scan through the real core while the process is
// out of descriptors: a run that cannot read a file fails and the job runs again, never
// ending with a sum that leaves the file out; runs that keep failing drop the job.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "encoded_command.h"
#include "fscan_test_util.h"
#include "log_capture.h"
#include "service_fscan.h"
#include "tav_core.h"

namespace {

// The sessions' table: the file scan alone, over the tests' record.
const tav_service_slot_t *job_services() {
  static const tav_service_slot_t table[] = {{&service_fscan, test_fscan()}, {nullptr, nullptr}};
  return table;
}

std::vector<std::string> g_reports;

int capture(const char *, const uint8_t *data, unsigned long length, void *) {
  g_reports.emplace_back(reinterpret_cast<const char *>(data), length);
  return 0;
}

class FscanJob : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fx_.ok());
    ASSERT_TRUE(fx_.file("d/a", "alpha"));
    ASSERT_TRUE(fx_.file("d/b", "bravo"));
    ASSERT_TRUE(fx_.file("d/sub/c", "charlie"));
    table_ = new ProtectedPaths({fx_.path("d")});
    session_ = tav_init("TAV_LINUX", "TAV_LINUX_DEV", job_services());
    ASSERT_NE(session_, nullptr);
    tav_connection(session_, capture, &g_reports);
    tav_on_connected(session_);
    // The info cycle, which the file scan has no part in.
    ASSERT_EQ(tav_stepping(session_, now_), 0);
    g_reports.clear();
  }
  void TearDown() override { delete table_; }

  bool attest() const { return GetParam() == TAV_JOB_ATTEST; }

  void send(uint64_t id) {
    const std::string cmd = encoded_command(attest() ? Message_ats_cmd_tag : Message_mes_cmd_tag, id);
    tav_on_message(session_, reinterpret_cast<const uint8_t *>(cmd.data()), cmd.size());
  }

  // Steps until the job has ended; every step must succeed.
  void finish_job() {
    for (int i = 0; i < 100 && tav_job_load(session_) != TAV_JOB_NONE; i++)
      ASSERT_EQ(tav_stepping(session_, now_ += 200), 0);
    ASSERT_EQ(tav_job_load(session_), TAV_JOB_NONE);
  }

  // The last report must be the end of a job over a, b and c (and the scan's closing item,
  // which carries no data) for command `id`.
  void expect_complete_end(uint64_t id) {
    const std::string digests = openssl_sha1("alpha") + openssl_sha1("bravo") +
                                openssl_sha1("charlie") + openssl_sha1("");
    ASSERT_FALSE(g_reports.empty());
    const Message end = decoded_report(g_reports.back());
    if (attest()) {
      ASSERT_EQ(end.which_data, Message_ats_end_tag);
      EXPECT_EQ(end.data.ats_end.cmd, id);
      EXPECT_EQ(end.data.ats_end.total, 4u);
      EXPECT_EQ(std::string(end.data.ats_end.sum), "file:" + openssl_sha1_hex(digests));
      return;
    }
    ASSERT_GE(g_reports.size(), 2u);
    ASSERT_EQ(end.which_data, Message_mes_end_tag);
    const Message result = decoded_report(g_reports[g_reports.size() - 2]);
    ASSERT_EQ(result.which_data, Message_mes_fil_tag);
    EXPECT_EQ(result.data.mes_fil.cmd, id);
    EXPECT_EQ(std::string(result.data.mes_fil.sum), openssl_sha1_hex(digests));
    const std::string mac = std::string(reinterpret_cast<const char *>(&id), 8) + "alphabravocharlie";
    EXPECT_EQ(std::string(result.data.mes_fil.mac), openssl_sha1_hex(mac));
  }

  // The paths of the item reports published so far.
  std::vector<std::string> item_paths() const {
    std::vector<std::string> paths;
    for (const std::string &r : g_reports) {
      const Message m = decoded_report(r);
      if (m.which_data == Message_ats_fil_tag) paths.push_back(m.data.ats_fil.path);
    }
    return paths;
  }

  FixtureDir fx_;
  ProtectedPaths *table_ = nullptr;
  tav_session_t *session_ = nullptr;
  uint64_t now_ = 1700000000000ull;
};

TEST_P(FscanJob, RunThatCannotOpenAFileFailsAndTheRerunHasTheWholeSum) {
  LogCapture log;
  send(0x51);
  ASSERT_EQ(tav_stepping(session_, now_ += 200), 0);  // a, with d open for its listing
  {
    DescriptorLimit limit(lowest_free_fd());
    EXPECT_EQ(tav_stepping(session_, now_ += 200), -1);  // b cannot be opened
  }
  EXPECT_TRUE(log.has("file scan run failed at " + fx_.path("d/b") + ": Too many open files")) << log.text();
  EXPECT_TRUE(log.has("service FSCAN attest error, err code: -1\n")) << log.text();
  EXPECT_EQ(tav_job_load(session_), GetParam());

  finish_job();
  expect_complete_end(0x51);
  if (attest()) {
    // a was reported by the failed run and again by the rerun.
    EXPECT_EQ(item_paths(), (std::vector<std::string>{fx_.path("d/a"), fx_.path("d/a"), fx_.path("d/b"),
                                                      fx_.path("d/sub/c"), ""}));
  }
}

TEST_P(FscanJob, RunsThatKeepFailingDropTheJob) {
  LogCapture log;
  send(0x52);
  ASSERT_EQ(tav_stepping(session_, now_ += 200), 0);
  {
    DescriptorLimit limit(lowest_free_fd());
    // Opening b fails, then twice the listing of d: each run fails in one step.
    for (int run = 1; run <= 3; run++) {
      SCOPED_TRACE(run);
      EXPECT_EQ(tav_job_load(session_), GetParam());
      EXPECT_EQ(tav_stepping(session_, now_ += 200), -1);
    }
  }
  EXPECT_TRUE(log.has("file scan run failed at " + fx_.path("d") + ": Too many open files")) << log.text();
  EXPECT_TRUE(log.has(std::string(attest() ? "attest" : "measure") +
                      " job of command 0x52 dropped after 3 failed runs\n"))
      << log.text();
  EXPECT_EQ(tav_job_load(session_), TAV_JOB_NONE);
  for (const std::string &r : g_reports) {
    const pb_size_t member = decoded_report(r).which_data;
    EXPECT_TRUE(member != Message_ats_end_tag && member != Message_mes_end_tag && member != Message_mes_fil_tag);
  }

  // With descriptors back, the next command runs to a complete end.
  g_reports.clear();
  send(0x53);
  finish_job();
  expect_complete_end(0x53);
}

INSTANTIATE_TEST_SUITE_P(AttestAndMeasure, FscanJob, ::testing::Values(TAV_JOB_ATTEST, TAV_JOB_MEASURE),
                         [](const ::testing::TestParamInfo<uint32_t> &p) {
                           return p.param == TAV_JOB_ATTEST ? "Attest" : "Measure";
                         });

}  // namespace
