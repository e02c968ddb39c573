// The ROM item of a program built at a fixed address and of one built position-
// independent equals the ".text" bytes that objcopy extracts from that program.
#include <elf.h>
#include <stdio.h>
#include <sys/wait.h>

#include <sstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "services_test_util.h"
#include "temp_dir.h"

namespace {

// Starts a helper program through its launcher, reads the digest, size, path and attribute it
// prints, and compares them with the .text bytes that objcopy cuts from the same executable. The
// parameter list repeats this for each build, and the ELF type is checked first so that a wrongly
// linked program stops the test early. The extracted section goes into a temporary directory and
// is hashed here with OpenSSL.
std::string run_and_read(const std::string &command, int *exit_status) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = pclose(p);
  *exit_status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

uint16_t elf_type(const std::string &file) {
  const std::string bytes = read_file(file);
  if (bytes.size() < sizeof(Elf64_Ehdr)) return ET_NONE;
  Elf64_Ehdr h;
  memcpy(&h, bytes.data(), sizeof h);
  return h.e_type;
}

struct Build {
  const char *name;
  const char *program;
  uint16_t type;  // ET_EXEC for the fixed-address build, ET_DYN for the other
};

void PrintTo(const Build &b, std::ostream *os) { *os << b.name; }

class RomBuild : public ::testing::TestWithParam<Build> {};

TEST_P(RomBuild, ItemIsTheTextSectionOfTheFile) {
  const Build &b = GetParam();
  ASSERT_EQ(elf_type(b.program), b.type) << "the program was not built as intended";

  // run_and_read leaves this untouched when popen fails, so the -1 makes the assertion fail.
  int rc = -1;
  const std::string out = run_and_read(std::string(ROM_PROBE_LAUNCHER) + " '" + b.program + "'", &rc);
  ASSERT_EQ(rc, 0) << out;
  std::istringstream fields(out);
  std::string sum, path, attribute;
  unsigned long long size = 0;
  fields >> sum >> size >> path >> attribute;

  TempDir tmp("tav-rom");
  const std::string text = tmp.file("text.bin");
  const std::string cmd = std::string("'") + TAV_OBJCOPY + "' -O binary --only-section=.text '" +
                          b.program + "' '" + text + "'";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  const std::string bytes = read_file(text);
  ASSERT_FALSE(bytes.empty());

  EXPECT_EQ(size, bytes.size());
  EXPECT_EQ(sum, openssl_sha1_hex(bytes));
  EXPECT_EQ(attribute, "type:2");
  // "mem:" (4), 16 address digits, "/" and 16 size digits make 37. The assertion must come first,
  // since substr(20) throws on a path shorter than 20.
  ASSERT_EQ(path.size(), 37u) << path;
  EXPECT_EQ(path.substr(0, 4), "mem:");
  uint8_t be[8];
  for (int i = 0; i < 8; i++) be[i] = static_cast<uint8_t>(size >> (56 - 8 * i));
  // Only the size half is compared, because the load address of a position-independent program can
  // change from run to run.
  EXPECT_EQ(path.substr(20), "/" + daemon_hex(be, 8));
}

INSTANTIATE_TEST_SUITE_P(Programs, RomBuild,
                         ::testing::Values(Build{"FixedAddress", ROM_PROBE_NOPIE, ET_EXEC},
                                           Build{"PositionIndependent", ROM_PROBE_PIE, ET_DYN}),
                         [](const ::testing::TestParamInfo<Build> &p) {
                           return std::string(p.param.name);
                         });

}  // namespace
