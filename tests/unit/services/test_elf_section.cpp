// The section lookup over ELF bytes, on small files the test builds itself.
#include <string.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elf_section.h"
#include "services_test_util.h"

namespace {

// Builds small ELF files in memory, damages some of them and checks what elf_find_section() makes
// of the bytes. build_elf() returns an ElfImage that remembers where its parts lie; a case's
// damage function uses those offsets to overwrite or cut a part, and lookup() then searches the
// result for ".text". The parameterised test runs the table of cases, while the plain tests cover
// the file offset and null arguments.
struct Section {
  std::string name;
  uint64_t addr;
  uint64_t size;
};

// An ELF file with a section-header table (after a null header, the given sections, then
// the name table), and where its parts lie so that cases can damage them.
struct ElfImage {
  std::string bytes;
  bool is32;
  size_t shoff;
  size_t entry_size;
  // The name table's header comes last, so with two sections this is 3: null header, two sections,
  // name table.
  size_t strtab_index;
  size_t strtab_offset;
  size_t strtab_size;

  // The offsets differ by class because address-sized fields take 4 bytes in a 32-bit file and 8
  // in a 64-bit one, which moves everything behind them.
  size_t shoff_at() const { return is32 ? 32 : 40; }
  size_t shnum_at() const { return is32 ? 48 : 60; }
  size_t shstrndx_at() const { return is32 ? 50 : 62; }
  size_t header_at(size_t index) const { return shoff + index * entry_size; }
  // Offsets of sh_offset and sh_size inside one header.
  size_t offset_field() const { return is32 ? 16 : 24; }
  size_t size_field() const { return is32 ? 20 : 32; }

  // Overwrites in place, or grows the file with zeros first when the write would end past it.
  void put(size_t at, uint64_t value, size_t width) {
    if (bytes.size() < at + width) bytes.resize(at + width, '\0');
    memcpy(&bytes[at], &value, width);  // host byte order, as the lookup reads it
  }
  void put_word(size_t at, uint64_t value) { put(at, value, is32 ? 4 : 8); }
};

// Lays out the ELF header, then the names, then the section headers. kPlain in the 64-bit layout
// gives names at 64 to 88 (25 bytes), the header table at 89 and, with 4 headers of 64 bytes, a
// file of 345 bytes. A non-zero `elf_class` changes the class byte alone, not the layout. Fields
// not written here stay zero, the section types and the header's entry size among them.
ElfImage build_elf(bool is32, const std::vector<Section> &sections, uint8_t elf_class = 0) {
  ElfImage img;
  img.is32 = is32;
  img.bytes.assign(is32 ? 52 : 64, '\0');
  memcpy(&img.bytes[0], "\x7f" "ELF", 4);
  img.bytes[4] = static_cast<char>(elf_class ? elf_class : (is32 ? 1 : 2));

  // Names: the empty name, ".shstrtab", then the sections' names in order, so that the last
  // section's name is the last string of the table.
  std::string names(1, '\0');
  const size_t shstrtab_name = names.size();
  names += ".shstrtab";
  names += '\0';
  std::vector<size_t> name_at;
  for (const Section &s : sections) {
    name_at.push_back(names.size());
    names += s.name;
    names += '\0';
  }
  img.strtab_offset = img.bytes.size();
  img.strtab_size = names.size();
  img.bytes += names;

  img.entry_size = is32 ? 40 : 64;
  img.shoff = img.bytes.size();
  // The null header and the name table add two to the given sections.
  const size_t count = sections.size() + 2;
  img.strtab_index = count - 1;
  img.bytes.resize(img.shoff + count * img.entry_size, '\0');
  const size_t addr_field = is32 ? 12 : 16;
  // The given sections have no bytes in the file, so their sh_offset stays 0; only the name table
  // gets a real one.
  for (size_t i = 0; i < sections.size(); i++) {
    const size_t h = img.header_at(i + 1);
    img.put(h, name_at[i], 4);
    img.put_word(h + addr_field, sections[i].addr);
    img.put_word(h + img.size_field(), sections[i].size);
  }
  const size_t h = img.header_at(img.strtab_index);
  img.put(h, shstrtab_name, 4);
  img.put_word(h + img.offset_field(), img.strtab_offset);
  img.put_word(h + img.size_field(), img.strtab_size);

  img.put_word(img.shoff_at(), img.shoff);
  img.put(img.shnum_at(), count, 2);
  img.put(img.shstrndx_at(), img.strtab_index, 2);
  return img;
}

bool lookup(const ElfImage &img, elf_section_t *out) {
  return elf_find_section(reinterpret_cast<const uint8_t *>(img.bytes.data()), img.bytes.size(),
                          ".text", out);
}

const std::vector<Section> kPlain = {{".interp", 0x400318, 0x1c}, {".text", 0x401000, 0x2345}};

struct Case {
  const char *name;
  bool is32;
  std::vector<Section> sections;
  std::function<void(ElfImage *)> damage;  // null: the file as built
  bool found;
  uint64_t addr;
  uint64_t size;
  // 0 lets the builder pick the byte that fits the layout. With 1 over a 64-bit file, the 32-bit
  // place of the header count (offset 48) holds 0, so there is no section to find.
  uint8_t elf_class;
};

// GoogleTest prints a parameter through this function, so a failure shows the case's name instead
// of a dump of the struct's bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class ElfSectionCase : public ::testing::TestWithParam<Case> {};

TEST_P(ElfSectionCase, Lookup) {
  const Case &c = GetParam();
  ElfImage img = build_elf(c.is32, c.sections, c.elf_class);
  if (c.damage) c.damage(&img);
  // Values that no case expects, so a lookup that returns true without filling in the result is
  // caught.
  elf_section_t out = {0xdead, 0xbeef, 0xf00d};
  ASSERT_EQ(lookup(img, &out), c.found);
  if (c.found) {
    EXPECT_EQ(out.addr, c.addr);
    EXPECT_EQ(out.size, c.size);
  }
}

// Two cases need their numbers. In HeaderTableOffsetWraps the table starts at 2^64 - 64; adding 4
// headers of 64 bytes wraps to 192, which lies inside the 345-byte file, so a bounds check on the
// plain sum would pass. In NameOffsetOutsideTheNameTable only the header of ".interp" is damaged,
// yet ".text" behind it must not be found either: one bad name ends the search.
INSTANTIATE_TEST_SUITE_P(
    Files, ElfSectionCase,
    ::testing::Values(
        Case{"TextSecond64", false, kPlain, nullptr, true, 0x401000, 0x2345, 0},
        Case{"FirstOfTwoTextHeadersAfterSimilarNames", false,
             {{".data", 1, 2}, {".text.hot", 3, 4}, {".textx", 5, 6}, {".tex", 7, 8},
              {".text", 0x1100, 0x80}, {".text", 0x9900, 0x10}},
             nullptr, true, 0x1100, 0x80, 0},
        Case{"ClassOneUsesThe32BitLayout", true,
             {{".init", 0x8000, 0x20}, {".text", 0x8040, 0x1234}}, nullptr, true, 0x8040, 0x1234, 0},
        Case{"OtherClassBytesUseThe64BitLayout", false, kPlain, nullptr, true, 0x401000, 0x2345, 0x7},
        Case{"A64BitTableReadAs32BitFindsNothing", false, kPlain, nullptr, false, 0, 0, 1},
        Case{"NoTextSection", false, {{".data", 1, 2}, {".bss", 3, 4}}, nullptr, false, 0, 0, 0},
        Case{"NoSectionHeaders", false, kPlain,
             [](ElfImage *i) { i->put(i->shnum_at(), 0, 2); i->put(i->shstrndx_at(), 0, 2); },
             false, 0, 0, 0},
        Case{"HeaderTableCutShort", false, kPlain,
             [](ElfImage *i) { i->bytes.resize(i->header_at(2) + 10); }, false, 0, 0, 0},
        Case{"HeaderTableOffsetWraps", false, kPlain,
             [](ElfImage *i) { i->put_word(i->shoff_at(), ~0ull - 63); }, false, 0, 0, 0},
        Case{"NameTableIndexOutOfRange", false, kPlain,
             [](ElfImage *i) { i->put(i->shstrndx_at(), i->strtab_index + 1, 2); }, false, 0, 0, 0},
        Case{"NameTableOutsideTheFile", false, kPlain,
             [](ElfImage *i) {
               // The table now starts where the file ends, so all of its bytes lie outside.
               i->put_word(i->header_at(i->strtab_index) + i->offset_field(), i->bytes.size());
             },
             false, 0, 0, 0},
        Case{"NameTableLongerThanTheFile", true, {{".text", 0x8040, 0x10}},
             [](ElfImage *i) {
               // The size alone would fit, but counted from the table's offset of 52 it runs 52
               // bytes past the end.
               i->put_word(i->header_at(i->strtab_index) + i->size_field(), i->bytes.size());
             },
             false, 0, 0, 0},
        Case{"NameOffsetOutsideTheNameTable", false, kPlain,
             [](ElfImage *i) { i->put(i->header_at(1), 0x7fffffff, 4); }, false, 0, 0, 0},
        Case{"NameNotEndedInsideTheNameTable", false, kPlain,
             [](ElfImage *i) {
               // ".text" is the last string, so one byte less cuts off just its ending null: it
               // starts at 19 and its null sits at 24, outside a table of 24 bytes.
               i->put_word(i->header_at(i->strtab_index) + i->size_field(), i->strtab_size - 1);
             },
             false, 0, 0, 0},
        Case{"FileShorterThanItsHeader", false, kPlain, [](ElfImage *i) { i->bytes.resize(50); },
             false, 0, 0, 0},
        Case{"ClassByteMissing", false, kPlain, [](ElfImage *i) { i->bytes.resize(4); }, false, 0,
             0, 0}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

// The file offset of the section's bytes, for readers of the file rather than of memory.
TEST(ElfSection, GivesTheFileOffset) {
  for (const bool is32 : {false, true}) {
    const ElfImage img = build_elf(is32, kPlain);
    elf_section_t out;
    // The name table is looked up because it is the only section to which build_elf() gives a file
    // offset: 64 in the 64-bit layout, 52 in the 32-bit one.
    ASSERT_TRUE(elf_find_section(reinterpret_cast<const uint8_t *>(img.bytes.data()), img.bytes.size(),
                                 ".shstrtab", &out));
    EXPECT_EQ(out.offset, img.strtab_offset);
    EXPECT_EQ(out.size, img.strtab_size);
  }
}

TEST(ElfSection, NullArgumentsFail) {
  const ElfImage img = build_elf(false, kPlain);
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(img.bytes.data());
  elf_section_t out;
  EXPECT_FALSE(elf_find_section(nullptr, 100, ".text", &out));
  EXPECT_FALSE(elf_find_section(bytes, img.bytes.size(), nullptr, &out));
  EXPECT_FALSE(elf_find_section(bytes, img.bytes.size(), ".text", nullptr));
  // The same bytes with nothing null succeed, which shows that the failures above come from the
  // null arguments.
  EXPECT_TRUE(elf_find_section(bytes, img.bytes.size(), ".text", &out));
}

}  // namespace
