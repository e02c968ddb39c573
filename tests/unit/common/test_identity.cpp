// Tests of the installation id, the device id text and the link-state locks.
#include <sys/stat.h>

#include <map>

#include "common_fixture.h"

namespace {

// Runs the installation id and device id code against a file in a temporary directory. Before each
// test the fixture points the global path g_data_install_id_file at that file and fills settings_
// with defaults, so init_installation_id reads or creates the id there and leaves it in the
// record. The device id tests skip the file: they write both ids into settings_ and check the
// joined text. The parameterised suites inherit this setup and add only their case tables.
class IdentityTest : public CommonTest {
 protected:
  void SetUp() override {
    snprintf(g_data_install_id_file, sizeof g_data_install_id_file, "%s", id_file().c_str());
    tav_settings_default(&settings_);
  }
  std::string id_file() const { return tmp_.file("id"); }
  // The record start-up reads the id into.
  tav_settings_t settings_;
};

bool is_id_text(const std::string &id) {
  if (id.size() != TAV_INSTALLATION_ID_LEN) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// A failed stat gives -1, which equals no real mode, so a missing file fails the comparison.
int mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST_F(IdentityTest, FirstStartCreatesAnIdThatLaterStartsRead) {
  mode_t saved = umask(0);  // the mode is set explicitly, not left to the umask
  init_installation_id(&settings_);
  umask(saved);
  std::string id = settings_.installation_id;
  EXPECT_TRUE(is_id_text(id)) << id;
  EXPECT_EQ(read_file(id_file()), id);  // 64 bytes, no line end
  EXPECT_EQ(mode_of(id_file()), 0600);

  // The second record shares only the path with the first, so an equal id must have come from the
  // file.
  tav_settings_t later;
  tav_settings_default(&later);
  init_installation_id(&later);
  EXPECT_EQ(std::string(later.installation_id), id);
}

struct IdFileCase {
  const char *name;
  std::string file;
  std::string id;
};

class IdFileTest : public IdentityTest, public ::testing::WithParamInterface<IdFileCase> {};

TEST_P(IdFileTest, AnExistingFileIsTheIdUpTo64Bytes) {
  ASSERT_TRUE(write_file(id_file(), GetParam().file));
  // As an earlier version left it: readable by everyone. Start-up closes it.
  ASSERT_EQ(chmod(id_file().c_str(), 0644), 0);
  init_installation_id(&settings_);
  EXPECT_EQ(std::string(settings_.installation_id), GetParam().id);
  EXPECT_EQ(read_file(id_file()), GetParam().file);  // never rewritten
  EXPECT_EQ(mode_of(id_file()), 0600);
}

// A line feed in the file counts as part of the id, so the short case yields 11 bytes. The long
// one holds 100 bytes and yields the first 64. An empty file gives an empty id, not a new one.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdFileTest,
    ::testing::Values(IdFileCase{"HandEditedShort", "0123456789\n", "0123456789\n"},
                      IdFileCase{"Long", std::string(64, 'a') + std::string(36, 'b'), std::string(64, 'a')},
                      IdFileCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<IdFileCase> &p) { return std::string(p.param.name); });

TEST_F(IdentityTest, UncreatableFileLeavesTheIdEmpty) {
  // The parent directory does not exist, so creation fails even when the tests run as root.
  snprintf(g_data_install_id_file, sizeof g_data_install_id_file, "%s", tmp_.file("missing/id").c_str());
  init_installation_id(&settings_);
  EXPECT_STREQ(settings_.installation_id, "");
  EXPECT_TRUE(log_.has("create installation id file error"));
}

TEST_F(IdentityTest, IdsAreNotRepeated) {
  char a[TAV_INSTALLATION_ID_LEN + 1];
  char b[TAV_INSTALLATION_ID_LEN + 1];
  ASSERT_EQ(tav_generate_installation_id(a, TAV_INSTALLATION_ID_LEN), 0);
  ASSERT_EQ(tav_generate_installation_id(b, TAV_INSTALLATION_ID_LEN), 0);
  EXPECT_TRUE(is_id_text(a));
  EXPECT_TRUE(is_id_text(b));
  EXPECT_STRNE(a, b);
}

// 252 is 7 * 36, so bytes 0 to 251 give each character seven times: 36 wraps to '0', and 251 = 6 *
// 36 + 35 gives 'z'. Mapping 252 to 255 as well would favour the first four characters.
TEST(InstallationIdAlphabet, EveryCharacterFromTheSameNumberOfBytes) {
  EXPECT_EQ(tav_id_char_from_byte(0), '0');
  EXPECT_EQ(tav_id_char_from_byte(9), '9');
  EXPECT_EQ(tav_id_char_from_byte(10), 'a');
  EXPECT_EQ(tav_id_char_from_byte(35), 'z');
  EXPECT_EQ(tav_id_char_from_byte(36), '0');
  EXPECT_EQ(tav_id_char_from_byte(251), 'z');
  std::map<int, int> counts;
  for (int byte = 0; byte < 256; ++byte) counts[tav_id_char_from_byte(static_cast<uint8_t>(byte))]++;
  EXPECT_EQ(counts[-1], 4);  // 252 to 255 are drawn again
  counts.erase(-1);
  EXPECT_EQ(counts.size(), 36u);
  for (const auto &entry : counts) EXPECT_EQ(entry.second, 7) << static_cast<char>(entry.first);
}

struct DeviceIdCase {
  const char *name;
  std::string managed_id;
  uint32_t size;
  std::string text;
};

class DeviceIdTest : public IdentityTest, public ::testing::WithParamInterface<DeviceIdCase> {};

TEST_P(DeviceIdTest, JoinsManagedAndInstallationId) {
  const DeviceIdCase &c = GetParam();
  snprintf(settings_.managed_id, sizeof settings_.managed_id, "%s", c.managed_id.c_str());
  snprintf(settings_.installation_id, sizeof settings_.installation_id, "%s", std::string(64, 'k').c_str());
  char buf[TAV_DEVICE_ID_SIZE];
  // Non-zero filling exposes a missing terminator, as the string read back would run on into the
  // z's.
  memset(buf, 'z', sizeof buf);
  ASSERT_EQ(get_device_id(&settings_, buf, c.size), 0);
  EXPECT_EQ(std::string(buf), c.text);
  EXPECT_TRUE(log_.has("Device Info : " + c.text));
}

// An empty managed id is written as "0". With size 12, the 11 characters of "managed_id:" and the
// terminator fill the buffer, and the cut still returns 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceIdTest,
    ::testing::Values(
        DeviceIdCase{"NoManagedId", "", TAV_DEVICE_ID_SIZE, "managed_id:0,installation_id:" + std::string(64, 'k')},
        DeviceIdCase{"ManagedId", "fleet-42", TAV_DEVICE_ID_SIZE,
                     "managed_id:fleet-42,installation_id:" + std::string(64, 'k')},
        DeviceIdCase{"LongestManagedIdFits", std::string(255, 'm'), TAV_DEVICE_ID_SIZE,
                     "managed_id:" + std::string(255, 'm') + ",installation_id:" + std::string(64, 'k')},
        DeviceIdCase{"CutToTheBuffer", "abc", 12, "managed_id:"}),
    [](const ::testing::TestParamInfo<DeviceIdCase> &p) { return std::string(p.param.name); });

TEST_F(IdentityTest, DeviceIdRefusesNoBuffer) {
  EXPECT_EQ(get_device_id(&settings_, nullptr, 10), -1);
  char buf[4];
  EXPECT_EQ(get_device_id(&settings_, buf, 0), -1);
}

}  // namespace
