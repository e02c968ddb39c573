// tavctl's check of a signed run against the enrolled key: a run signed here the way the
// daemon signs it, then changed as an attacker between the daemon and tavctl would, each
// change named by its own finding; and the options that go with it.
#include <gtest/gtest.h>
#include <pb_encode.h>
#include <sodium.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tav_evidence.h"
#include "tav_sign.h"
#include "tavctl_args.h"
#include "tavctl_seal.h"

namespace {

const char kInstall[] = "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz01";
const uint64_t kCmd = 0x5eed;

struct SignedRun {
  std::vector<Message> reports;  // the run's reports, then its seal
  std::vector<std::string> bytes;
};

std::string encode(const Message &m) {
  uint8_t buf[TAV_REPORT_BUF_SIZE];
  pb_ostream_t out = pb_ostream_from_buffer(buf, sizeof buf);
  EXPECT_TRUE(pb_encode(&out, Message_fields, &m));
  return std::string(reinterpret_cast<char *>(buf), out.bytes_written);
}

class SealCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_, secret_);
    char text[TAV_SIGN_KEY_TEXT_SIZE];
    tav_sign_key_text(public_key_, text);
    key_text_ = text;
    std::string error;
    ASSERT_EQ(tavctl_seal_parse_key(key_text_, &check_, &error), 0) << error;
    ASSERT_EQ(tavctl_seal_new_challenge(&check_), 0);
  }

  // An attest run of n items and its end, sealed for cmd and challenge.
  SignedRun signed_run(int n, uint64_t cmd, const std::string &challenge) {
    SignedRun run;
    uint8_t chain[TAV_EVIDENCE_CHAIN_SIZE];
    tav_evidence_chain_start(chain);
    for (int i = 0; i <= n; i++) {
      Message m = Message_init_zero;
      m.domain = 1;
      m.code = 1;
      m.time_ms = 1000 + i;
      m.seq = static_cast<uint32_t>(i + 1);
      if (i < n) {
        m.which_data = Message_ats_fil_tag;
        m.data.ats_fil.cmd = cmd;
        snprintf(m.data.ats_fil.path, sizeof m.data.ats_fil.path, "/f%d", i);
        snprintf(m.data.ats_fil.sum, sizeof m.data.ats_fil.sum, "%040d", i);
      } else {
        m.which_data = Message_ats_end_tag;
        m.data.ats_end.cmd = cmd;
        m.data.ats_end.total = static_cast<uint32_t>(n);
      }
      const std::string b = encode(m);
      tav_evidence_chain_add(chain, reinterpret_cast<const uint8_t *>(b.data()), b.size());
      run.reports.push_back(m);
      run.bytes.push_back(b);
    }
    Message seal = Message_init_zero;
    seal.domain = 1;
    seal.code = 1;
    seal.which_data = Message_seal_tag;
    Seal &s = seal.data.seal;
    s.cmd = cmd;
    s.challenge.size = static_cast<pb_size_t>(challenge.size());
    memcpy(s.challenge.bytes, challenge.data(), challenge.size());
    s.count = static_cast<uint32_t>(n + 1);
    snprintf(s.install_id, sizeof s.install_id, "%s", kInstall);
    const tav_evidence_run_t identity = {kInstall, 1, cmd, s.challenge.bytes, s.challenge.size, s.count};
    uint8_t message[TAV_EVIDENCE_MESSAGE_MAX];
    const size_t len = tav_evidence_message(&identity, chain, message);
    crypto_sign_detached(s.signature.bytes, nullptr, message, len, secret_);
    s.signature.size = TAV_SIGNATURE_SIZE;
    run.reports.push_back(seal);
    run.bytes.push_back(encode(seal));
    return run;
  }

  tavctl_seal_verdict_t judge(const SignedRun &run) {
    tavctl_seal_begin(&check_, 1, kCmd);
    for (size_t i = 0; i < run.reports.size(); i++) {
      tavctl_seal_take(&check_, run.reports[i], reinterpret_cast<const uint8_t *>(run.bytes[i].data()),
                       run.bytes[i].size());
    }
    tavctl_seal_verdict_t v;
    tavctl_seal_judge(check_, &v);
    return v;
  }

  uint8_t public_key_[TAV_SIGN_PUBLIC_KEY_SIZE];
  uint8_t secret_[crypto_sign_SECRETKEYBYTES];
  std::string key_text_;
  tavctl_seal_check_t check_;
};

TEST_F(SealCheckTest, AnUntouchedRunIsVerified) {
  const tavctl_seal_verdict_t v = judge(signed_run(3, kCmd, check_.challenge));
  EXPECT_TRUE(v.ok);
  const std::string text = tavctl_seal_verdict_text(v, check_);
  EXPECT_EQ(text.find("finding"), std::string::npos) << text;
  EXPECT_NE(text.find("chain     4 reports, sealed as 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("evidence  verified\n"), std::string::npos) << text;
}

struct Tampering {
  const char *name;
  std::function<void(SignedRun *, const std::string &challenge)> change;
  const char *finding;
};

void remove_at(SignedRun *run, size_t i) {
  run->reports.erase(run->reports.begin() + static_cast<long>(i));
  run->bytes.erase(run->bytes.begin() + static_cast<long>(i));
}

const Tampering kTamperings[] = {
    {"AlteredByte", [](SignedRun *r, const std::string &) { r->bytes[1][r->bytes[1].size() - 5] ^= 1; },
     "finding   forged or altered"},
    {"Dropped", [](SignedRun *r, const std::string &) { remove_at(r, 1); }, "finding   dropped: 1 of the run's reports"},
    {"Swapped",
     [](SignedRun *r, const std::string &) {
       std::swap(r->reports[1], r->reports[2]);
       std::swap(r->bytes[1], r->bytes[2]);
     },
     "finding   reordered"},
    {"SealStripped", [](SignedRun *r, const std::string &) { remove_at(r, r->reports.size() - 1); },
     "finding   unsigned: no seal"},
    {"SignatureStripped", [](SignedRun *r, const std::string &) { r->reports.back().data.seal.signature.size = 0; },
     "finding   unsigned: the seal carries no signature"},
    {"Unnumbered", [](SignedRun *r, const std::string &) { r->reports[0].seq = 0; }, "finding   unsigned: 1 reports"},
    {"ForgedSeal",
     [](SignedRun *r, const std::string &) { r->reports.back().data.seal.signature.bytes[0] ^= 0x80; },
     "finding   forged or altered"},
};

class SealTamperingTest : public SealCheckTest, public ::testing::WithParamInterface<Tampering> {};

TEST_P(SealTamperingTest, IsNamedAndFailsTheEvidence) {
  SignedRun run = signed_run(3, kCmd, check_.challenge);
  GetParam().change(&run, check_.challenge);
  const tavctl_seal_verdict_t v = judge(run);
  EXPECT_FALSE(v.ok);
  const std::string text = tavctl_seal_verdict_text(v, check_);
  EXPECT_NE(text.find(GetParam().finding), std::string::npos) << text;
  EXPECT_NE(text.find("evidence  failed\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, SealTamperingTest, ::testing::ValuesIn(kTamperings),
                         [](const ::testing::TestParamInfo<Tampering> &p) { return std::string(p.param.name); });

TEST_F(SealCheckTest, ARunOfAnotherCommandOrChallengeIsAReplay) {
  for (const SignedRun &run : {signed_run(2, kCmd, "an older challenge"), signed_run(2, kCmd + 1, check_.challenge)}) {
    const tavctl_seal_verdict_t v = judge(run);
    EXPECT_TRUE(v.replayed);
    EXPECT_FALSE(v.ok);
  }
}

TEST_F(SealCheckTest, ARunThatStartedAgainIsCheckedFromItsLastStart) {
  SignedRun first = signed_run(2, kCmd, check_.challenge);
  SignedRun run = signed_run(3, kCmd, check_.challenge);
  run.reports.insert(run.reports.begin(), first.reports[0]);
  run.bytes.insert(run.bytes.begin(), first.bytes[0]);
  EXPECT_TRUE(judge(run).ok);
  EXPECT_EQ(check_.reruns, 1u);
}

TEST_F(SealCheckTest, ADeviceReportNamingAnotherKeyIsAFinding) {
  SignedRun run = signed_run(1, kCmd, check_.challenge);
  Message info = Message_init_zero;
  info.which_data = Message_dev_inf_tag;
  snprintf(info.data.dev_inf.key, sizeof info.data.dev_inf.key, "ed25519:%064d", 0);
  run.reports.insert(run.reports.begin(), info);
  run.bytes.insert(run.bytes.begin(), encode(info));
  const tavctl_seal_verdict_t v = judge(run);
  EXPECT_TRUE(v.other_key);
  EXPECT_FALSE(v.ok);
}

TEST(SealKeyOption, TextOrFileAndRefusals) {
  tavctl_seal_check_t check;
  std::string error;
  const std::string text = "ed25519:" + std::string(64, 'a');
  EXPECT_EQ(tavctl_seal_parse_key(text, &check, &error), 0);
  EXPECT_EQ(check.key[0], 0xaa);
  char path[] = "/tmp/tavctl-key-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string line = "ed25519:" + std::string(64, 'b') + "\n";
  ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(fd);
  EXPECT_EQ(tavctl_seal_parse_key(path, &check, &error), 0);
  EXPECT_EQ(check.key[31], 0xbb);
  unlink(path);
  EXPECT_EQ(tavctl_seal_parse_key("ed25519:abc", &check, &error), -1);
  EXPECT_EQ(error, "--key needs ed25519:<64 hex digits> or a file that holds it");
}

TEST(SealKeyOption, GoesWithDevinfoAttestAndMeasure) {
  const struct {
    std::vector<const char *> args;
    const char *error;  // empty: accepted
  } cases[] = {
      {{"attest", "--key", "k"}, ""},
      {{"measure", "--key=k"}, ""},
      {{"devinfo", "--key", "k"}, ""},
      {{"watch", "--key", "k"}, "--key goes with devinfo, attest or measure"},
      {{"key", "--data", "/data/tav"}, ""},
      {{"attest", "--data", "/data/tav"}, "--data goes with key"},
      {{"attest", "--key"}, "--key needs a key"},
  };
  for (const auto &c : cases) {
    std::vector<char *> argv = {const_cast<char *>("tavctl")};
    for (const char *a : c.args) argv.push_back(const_cast<char *>(a));
    tavctl_options_t opt;
    std::string error;
    const int rc = tavctl_parse_args(static_cast<int>(argv.size()), argv.data(), &opt, &error);
    EXPECT_EQ(rc, *c.error ? -1 : 0) << c.args[0];
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
