// Signed runs: with a signing key in place every report of a job or an info cycle carries
// its place in the run, and the run ends with a seal report whose signature (checked here
// with OpenSSL's Ed25519, over a chain of SHA-256 worked out from the published bytes)
// covers the installation id, the command's identity and challenge and every report.
#include <openssl/evp.h>
#include <pb_encode.h>
#include <sodium.h>
#include <string.h>

#include "common.h"
#include "core_fixture.h"
#include "tav_sign.h"

namespace {

// A key source over a fixed seed, as a hardware key would stand in for the file key.
struct TestKey {
  uint8_t public_key[TAV_SIGN_PUBLIC_KEY_SIZE];
  uint8_t secret[crypto_sign_SECRETKEYBYTES];
  bool fail = false;
};

int test_public(const tav_key_source_t *source, uint8_t key[TAV_SIGN_PUBLIC_KEY_SIZE]) {
  memcpy(key, static_cast<TestKey *>(source->state)->public_key, TAV_SIGN_PUBLIC_KEY_SIZE);
  return 0;
}

int test_sign(const tav_key_source_t *source, const uint8_t *message, size_t length,
              uint8_t signature[TAV_SIGNATURE_SIZE]) {
  const TestKey *k = static_cast<TestKey *>(source->state);
  if (k->fail) return -1;
  return crypto_sign_detached(signature, nullptr, message, length, k->secret);
}

const char kInstallationId[] = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqr";
const std::string kChallenge = "fresh bytes of the verifier 0123";

class SealTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_GE(sodium_init(), 0);
    uint8_t seed[TAV_SIGN_SEED_SIZE];
    for (size_t i = 0; i < sizeof seed; i++) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    crypto_sign_seed_keypair(key_.public_key, key_.secret, seed);
    source_ = {"test", test_public, test_sign, &key_};
    tav_use_signing_key(&source_);
    snprintf(settings_.installation_id, sizeof settings_.installation_id, "%s", kInstallationId);
  }
  void TearDown() override {
    tav_use_signing_key(nullptr);
  }

  void send_with_challenge(pb_size_t member, uint64_t time_ms, const std::string &challenge) {
    Message m = Message_init_zero;
    m.domain = 1;
    m.time_ms = time_ms;
    m.which_data = member;
    const bool attest = member == Message_ats_cmd_tag;
    (attest ? m.data.ats_cmd.challenge.size : m.data.mes_cmd.challenge.size) = static_cast<pb_size_t>(challenge.size());
    memcpy(attest ? m.data.ats_cmd.challenge.bytes : m.data.mes_cmd.challenge.bytes, challenge.data(), challenge.size());
    send(nanopb_encode(m));
  }

  // Checks that reports [first, first + count) and the seal after them form one signed
  // run of this identity; the message is built here byte by byte.
  void expect_sealed(size_t first, uint32_t count, uint32_t code, uint64_t cmd, const std::string &challenge) {
    ASSERT_GT(g_published.size(), first + count);
    std::string chain(32, '\0');
    for (uint32_t i = 0; i < count; i++) {
      const Message m = report(first + i);
      EXPECT_EQ(m.seq, i + 1) << i;
      EXPECT_EQ(m.code, code) << i;
      chain = openssl_sha256(chain + g_published[first + i].bytes);
    }
    const Message seal = report(first + count);
    ASSERT_EQ(seal.which_data, Message_seal_tag);
    EXPECT_EQ(seal.seq, 0u);  // the seal has no place in the run it ends
    EXPECT_EQ(seal.code, code);
    EXPECT_EQ(seal.data.seal.cmd, cmd);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(seal.data.seal.challenge.bytes), seal.data.seal.challenge.size),
              challenge);
    EXPECT_EQ(seal.data.seal.count, count);
    EXPECT_STREQ(seal.data.seal.install_id, kInstallationId);
    ASSERT_EQ(seal.data.seal.signature.size, TAV_SIGNATURE_SIZE);

    std::string message = "tavd-evidence-v1";
    message += static_cast<char>(strlen(kInstallationId));
    message += kInstallationId;
    message += le64(code).substr(0, 4) + le64(cmd);
    message += static_cast<char>(challenge.size());
    message += challenge + le64(count).substr(0, 4) + chain;
    EXPECT_TRUE(openssl_verifies(message, seal.data.seal.signature.bytes));
  }

  bool openssl_verifies(const std::string &message, const uint8_t *signature) {
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_.public_key, sizeof key_.public_key);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                    EVP_DigestVerify(ctx, signature, TAV_SIGNATURE_SIZE,
                                     reinterpret_cast<const unsigned char *>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
  }

  TestKey key_;
  tav_key_source_t source_;
};

void attest_layout() {
  fakes_daemon_layout();
  g_fakes[ROM].attest = {{0, TAV_HOOK_LAST, "/system/bin/tavd", "r-x", "code"}};
  g_fakes[FSCAN].attest = {{0, TAV_HOOK_MORE, "/etc/hosts", "rw-r--r--", "hosts"},
                           {0, TAV_HOOK_LAST, "/etc/passwd", "rw-r--r--", "root"}};
}

TEST_F(SealTest, AnAttestJobEndsWithASealOverEveryReportAndTheChallenge) {
  attest_layout();
  open_session();
  send_with_challenge(Message_ats_cmd_tag, 0x1234, kChallenge);
  step(5);
  ASSERT_EQ(g_published.size(), 5u);  // three items, the end, the seal
  EXPECT_EQ(report(3).which_data, Message_ats_end_tag);
  expect_sealed(0, 4, TAV_REPORT_CODE_ATTEST, 0x1234, kChallenge);
}

TEST_F(SealTest, AMeasureJobSealsItsResultAndEnd) {
  fakes_daemon_layout();
  g_fakes[ROM].measure = {{0, TAV_HOOK_LAST, "", "", "code"}};
  g_fakes[FSCAN].measure = {{0, TAV_HOOK_LAST, "", "", "files"}};
  open_session();
  send_with_challenge(Message_mes_cmd_tag, 77, "c");
  step(4);
  ASSERT_EQ(g_published.size(), 3u);
  EXPECT_EQ(report(0).which_data, Message_mes_fil_tag);
  EXPECT_EQ(report(1).which_data, Message_mes_end_tag);
  expect_sealed(0, 2, TAV_REPORT_CODE_MEASURE, 77, "c");
}

TEST_F(SealTest, AnInfoCycleNamesTheKeyAndIsSealedAsItsStartTime) {
  fakes_daemon_layout();
  g_fakes[SYS].info = {{0, TAV_HOOK_LAST, "up", "", ""}};
  g_fakes[NETFILTER].info = {{0, TAV_HOOK_MORE, "flow a", "", ""}, {0, TAV_HOOK_LAST, "flow b", "", ""}};
  open_session();
  step(5);
  ASSERT_EQ(g_published.size(), 4u);
  char key_text[TAV_SIGN_KEY_TEXT_SIZE];
  tav_sign_key_text(key_.public_key, key_text);
  for (size_t i = 0; i < 3; i++) EXPECT_STREQ(report(i).data.dev_inf.key, key_text) << i;
  expect_sealed(0, 3, TAV_REPORT_CODE_INFO, kT0, "");
}

TEST_F(SealTest, ARunThatFailedIsSealedByItsRerunAlone) {
  fakes_daemon_layout();
  g_fakes[ROM].attest = {{0, TAV_HOOK_LAST, "/rom", "r-x", "code"}, {0, TAV_HOOK_LAST, "/rom", "r-x", "code"}};
  g_fakes[FSCAN].attest = {{-5, TAV_HOOK_LAST, "", "", ""}, {0, TAV_HOOK_LAST, "/f", "rw-", "f"}};
  open_session();
  send_with_challenge(Message_ats_cmd_tag, 9, kChallenge);
  EXPECT_EQ(tav_stepping(session_, kT0), 0);   // SYS passed over
  EXPECT_EQ(tav_stepping(session_, kT0), 0);   // ROM item, seq 1
  EXPECT_EQ(tav_stepping(session_, kT0), -5);  // FSCAN fails: the run is abandoned
  ASSERT_EQ(g_published.size(), 1u);
  step(4);
  ASSERT_EQ(g_published.size(), 5u);  // the first run's item, then the rerun sealed
  expect_sealed(1, 3, TAV_REPORT_CODE_ATTEST, 9, kChallenge);
}

TEST_F(SealTest, ASignatureThatFailsLeavesTheSealUnsigned) {
  attest_layout();
  key_.fail = true;
  open_session();
  send_with_challenge(Message_ats_cmd_tag, 5, "");
  step(5);
  ASSERT_EQ(g_published.size(), 5u);
  EXPECT_EQ(report(4).which_data, Message_seal_tag);
  EXPECT_EQ(report(4).data.seal.signature.size, 0u);
  EXPECT_TRUE(log_.has("seal of run 0x5 not signed by the test key")) << log_.text();
}

TEST_F(SealTest, WithoutAKeyNoReportCarriesAPlaceOrASeal) {
  tav_use_signing_key(nullptr);
  attest_layout();
  open_session();
  send_with_challenge(Message_ats_cmd_tag, 5, kChallenge);
  step(5);
  ASSERT_EQ(g_published.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(report(i).seq, 0u);
    // No field of the signing numbers on the wire: the encoding holds no tag of 20 or 21.
    EXPECT_EQ(protoc_decode(g_published[i].bytes).find("seq"), std::string::npos);
  }
}

}  // namespace
