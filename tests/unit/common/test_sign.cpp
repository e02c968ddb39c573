// Tests of the SIGN setting, the device's key file and the key's text.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common_fixture.h"
#include "tav_sign.h"

namespace {

class SignKeyTest : public CommonTest {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when it has already run in this process, as it has from the second
    // test on, so only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    // Points the daemon's data directory at the test's temporary one, so that the key file it
    // reads or makes is key_file().
    snprintf(g_data_dot_install_dir, sizeof g_data_dot_install_dir, "%s", tmp_.file("").c_str());
  }
  // The key in use belongs to the whole process; dropping it keeps one test's key from being seen
  // by the next.
  void TearDown() override { tav_use_signing_key(nullptr); }
  std::string key_file() const { return tmp_.file("key"); }

  // The public key the daemon signs with now, as text; "" when it has none.
  static std::string signing_key_text() {
    const tav_key_source_t *key = tav_signing_key();
    uint8_t public_key[TAV_SIGN_PUBLIC_KEY_SIZE];
    if (!key || key->public_key(key, public_key) != 0) return "";
    char text[TAV_SIGN_KEY_TEXT_SIZE];
    tav_sign_key_text(public_key, text);
    return text;
  }
};

int mode_of(const std::string &path) {
  // lstat looks at a link itself, not at its target. The mask keeps the permission, set-id and
  // sticky bits, and -1 stands for a path that cannot be examined.
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(SignKeyTest, FirstStartMakesAPrivateKeyThatLaterStartsRead) {
  // With an empty umask nothing is stripped from the mode asked for, so the 0600 checked below is
  // the daemon's own choice and not the luck of the environment.
  const mode_t saved = umask(0);
  init_signing_key(TAV_SIGN_ED25519);
  umask(saved);
  const std::string first = signing_key_text();
  ASSERT_EQ(first.size(), TAV_SIGN_KEY_TEXT_SIZE - 1u) << log_.text();
  EXPECT_EQ(read_file(key_file()).size(), 32u);
  EXPECT_EQ(mode_of(key_file()), 0600);
  EXPECT_EQ(access((key_file() + ".new").c_str(), F_OK), -1);  // nothing left beside it
  // The key's public half is logged; its secret never is.
  EXPECT_TRUE(log_.has("reports are signed, public key " + first)) << log_.text();

  // Forgetting the key in memory forces the second start to read the file; a newly made key would
  // have another text.
  tav_use_signing_key(nullptr);
  init_signing_key(TAV_SIGN_ED25519);
  EXPECT_EQ(signing_key_text(), first);
}

TEST_F(SignKeyTest, AKeyLeftReadableByOthersIsUsedAndMadePrivate) {
  ASSERT_TRUE(write_file(key_file(), std::string(32, 's')));
  // chmod sets 0644 whatever the umask made of the new file.
  ASSERT_EQ(chmod(key_file().c_str(), 0644), 0);
  init_signing_key(TAV_SIGN_ED25519);
  uint8_t seed[TAV_SIGN_SEED_SIZE];
  // The expected public key is worked out from the same 32 bytes used as a seed, which shows that
  // the file's content was taken as it is and no new key was made.
  memset(seed, 's', sizeof seed);
  uint8_t public_key[TAV_SIGN_PUBLIC_KEY_SIZE];
  tav_sign_public_of_seed(seed, public_key);
  char text[TAV_SIGN_KEY_TEXT_SIZE];
  tav_sign_key_text(public_key, text);
  EXPECT_EQ(signing_key_text(), text);
  EXPECT_EQ(mode_of(key_file()), 0600);
}

TEST_F(SignKeyTest, ANewKeyReplacesATemporaryFileLeftByACrash) {
  // The new key is first written under this name, so a leftover there must neither block the start
  // nor end up as the key: its 4 bytes would fail the size check below.
  ASSERT_TRUE(write_file(key_file() + ".new", "half"));
  init_signing_key(TAV_SIGN_ED25519);
  EXPECT_FALSE(signing_key_text().empty());
  EXPECT_EQ(read_file(key_file()).size(), 32u);
  EXPECT_EQ(access((key_file() + ".new").c_str(), F_OK), -1);
}

// A key that is there but unusable is the enrolled one gone wrong: it is never replaced,
// and the daemon runs unsigned.
struct BadKeyCase {
  const char *name;
  // Puts the unusable key at path; dir is there for a case that needs a second file. The lambdas
  // capture nothing, so they convert to this plain function pointer.
  void (*make)(const std::string &path, const std::string &dir);
  // The middle part of the log line that the test expects.
  const char *why;
};

const BadKeyCase kBadKeys[] = {
    {"Short", [](const std::string &p, const std::string &) { ASSERT_TRUE(write_file(p, "short")); }, "not 32 bytes long"},
    {"Link",
     [](const std::string &p, const std::string &dir) {
       // The target holds a full 32 bytes, so being a link is the one thing wrong with this key.
       ASSERT_TRUE(write_file(dir + "elsewhere", std::string(32, 'k')));
       ASSERT_EQ(symlink((dir + "elsewhere").c_str(), p.c_str()), 0);
     },
     "a link, not followed"},
    {"Directory", [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
     "not a regular file"},
};

class BadKeyTest : public SignKeyTest, public ::testing::WithParamInterface<BadKeyCase> {};

TEST_P(BadKeyTest, IsLeftAloneAndReportsAreNotSigned) {
  GetParam().make(key_file(), tmp_.file(""));
  struct stat before;
  // An ASSERT that fails inside make ends make alone; this one stops the test if nothing was put
  // in place.
  ASSERT_EQ(lstat(key_file().c_str(), &before), 0);
  init_signing_key(TAV_SIGN_ED25519);
  EXPECT_EQ(tav_signing_key(), nullptr);
  EXPECT_TRUE(log_.has("signing key " + key_file() + " is " + GetParam().why + "; reports are not signed"))
      << log_.text();
  struct stat after;
  ASSERT_EQ(lstat(key_file().c_str(), &after), 0);
  // The same inode and size before and after show that the file was neither replaced nor cut or
  // refilled to another length.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadKeyTest, ::testing::ValuesIn(kBadKeys),
                         [](const ::testing::TestParamInfo<BadKeyCase> &p) { return std::string(p.param.name); });

TEST_F(SignKeyTest, SigningOffMakesNoKey) {
  init_signing_key(TAV_SIGN_NONE);
  EXPECT_EQ(tav_signing_key(), nullptr);
  EXPECT_EQ(access(key_file().c_str(), F_OK), -1);
}

TEST(SignSetting, TextsAndRefusals) {
  const struct {
    const char *text;
    int result;
    // Compared only when the text is accepted. The match is exact: another case or a trailing
    // blank is refused, while an empty text counts as none.
    int32_t sign;
  } cases[] = {{"", 0, TAV_SIGN_NONE},      {"none", 0, TAV_SIGN_NONE}, {"ed25519", 0, TAV_SIGN_ED25519},
               {"ED25519", -1, 0},          {"rsa", -1, 0},             {"ed25519 ", -1, 0}};
  for (const auto &c : cases) {
    int32_t sign = 0;
    EXPECT_EQ(tav_sign_from_text(c.text, &sign), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(sign, c.sign) << c.text;
    }
  }
  EXPECT_STREQ(tav_sign_text(TAV_SIGN_ED25519), "ed25519");
  EXPECT_STREQ(tav_sign_text(-1), "none");
}

TEST(SignKeyText, RoundTripAndRefusals) {
  uint8_t key[TAV_SIGN_PUBLIC_KEY_SIZE];
  // The cast wraps after 0xff: i = 15 gives 0xff and i = 16 gives 0x00. The key so has bytes with
  // high digits as well as bytes whose text needs a leading zero.
  for (size_t i = 0; i < sizeof key; i++) key[i] = static_cast<uint8_t>(0xf0 + i);
  char text[TAV_SIGN_KEY_TEXT_SIZE];
  tav_sign_key_text(key, text);
  EXPECT_EQ(std::string(text).substr(0, 12), "ed25519:f0f1");
  uint8_t back[TAV_SIGN_PUBLIC_KEY_SIZE];
  // A blank before the text and a newline after it are accepted here, unlike in the SIGN setting.
  ASSERT_EQ(tav_sign_key_from_text((std::string(" ") + text + "\n").c_str(), back), 0);
  EXPECT_EQ(memcmp(back, key, sizeof key), 0);
  // Skips the 8 characters of "ed25519:".
  const std::string hex(text + 8);
  // In order: no prefix, one digit short, one digit too many, the right length with a last
  // character that is no hex digit, and no digits at all.
  for (const std::string &bad : {hex, "ed25519:" + hex.substr(1), "ed25519:" + hex + "0", "ed25519:" + hex.substr(0, 63) + "g",
                                std::string("ed25519:")}) {
    EXPECT_EQ(tav_sign_key_from_text(bad.c_str(), back), -1) << bad;
  }
}

}  // namespace
