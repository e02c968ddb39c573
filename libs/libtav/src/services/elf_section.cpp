// Section lookup over the bytes of an ELF file (32-bit and 64-bit layouts).
#include "elf_section.h"

#include <string.h>

#include "byte_cursor.h"

namespace {

// Where the fields live in one layout; offsets in bytes from the start of the file
// header or of one section header.
typedef struct {
  size_t shoff_at, shoff_width;
  size_t shnum_at, shstrndx_at;
  size_t sh_entry_size;
  size_t name_at, addr_at, offset_at, size_at, word_width;
} elf_layout_t;

const elf_layout_t kLayout32 = {32, 4, 48, 50, 40, 0, 12, 16, 20, 4};
const elf_layout_t kLayout64 = {40, 8, 60, 62, 64, 0, 16, 24, 32, 8};

const size_t kClassOffset = 4;
const uint8_t kClass32 = 1;

// An unsigned field of `width` bytes (2, 4 or 8) at `off` of the cursor's range, in host
// byte order.
bool read_uint(const byte_cursor_t *c, size_t off, size_t width, uint64_t *v) {
  byte_cursor_t at;
  if (!cursor_sub(c, off, width, &at)) return false;
  if (width == 2) {
    uint16_t u;
    if (!cursor_get_bytes(&at, &u, sizeof u)) return false;
    *v = u;
  } else if (width == 4) {
    uint32_t u;
    if (!cursor_get_bytes(&at, &u, sizeof u)) return false;
    *v = u;
  } else {
    uint64_t u;
    if (!cursor_get_bytes(&at, &u, sizeof u)) return false;
    *v = u;
  }
  return true;
}

typedef struct {
  uint64_t name, addr, offset, size;
} section_header_t;

bool read_section_header(const byte_cursor_t *table, const elf_layout_t *l, uint64_t index,
                         section_header_t *h) {
  byte_cursor_t entry;
  if (!cursor_sub(table, index * l->sh_entry_size, l->sh_entry_size, &entry)) return false;
  return read_uint(&entry, l->name_at, 4, &h->name) &&
         read_uint(&entry, l->addr_at, l->word_width, &h->addr) &&
         read_uint(&entry, l->offset_at, l->word_width, &h->offset) &&
         read_uint(&entry, l->size_at, l->word_width, &h->size);
}

// The range [off, off + len) of the file as a cursor; false when any of it lies outside.
bool file_range(const byte_cursor_t *file, uint64_t off, uint64_t len, byte_cursor_t *out) {
  if (off > SIZE_MAX || len > SIZE_MAX) return false;
  return cursor_sub(file, static_cast<size_t>(off), static_cast<size_t>(len), out);
}

// 1 when the NUL-terminated string at `off` of the name table equals `name`, 0 when it
// differs, -1 when it does not start and end inside the table.
int name_matches(const byte_cursor_t *names, uint64_t off, const char *name) {
  if (off >= names->size) return -1;
  const uint8_t *start = names->data + off;
  const size_t room = names->size - static_cast<size_t>(off);
  const void *nul = memchr(start, 0, room);
  if (!nul) return -1;
  const size_t len = static_cast<size_t>(static_cast<const uint8_t *>(nul) - start);
  return len == strlen(name) && memcmp(start, name, len) == 0 ? 1 : 0;
}

}  // namespace

bool elf_find_section(const uint8_t *file, size_t file_size, const char *name, elf_section_t *out) {
  if (!file || !name || !out) return false;
  const byte_cursor_t bytes = cursor_make(file, file_size);

  uint8_t elf_class;
  if (!cursor_peek_at(&bytes, kClassOffset, &elf_class)) return false;
  const elf_layout_t *l = elf_class == kClass32 ? &kLayout32 : &kLayout64;

  uint64_t shoff, shnum, shstrndx;
  if (!read_uint(&bytes, l->shoff_at, l->shoff_width, &shoff) ||
      !read_uint(&bytes, l->shnum_at, 2, &shnum) || !read_uint(&bytes, l->shstrndx_at, 2, &shstrndx))
    return false;
  if (shstrndx >= shnum) return false;

  // shnum is at most 65535 and an entry at most 64 bytes, so the product cannot wrap.
  byte_cursor_t table;
  if (!file_range(&bytes, shoff, shnum * l->sh_entry_size, &table)) return false;

  section_header_t strtab;
  byte_cursor_t names;
  if (!read_section_header(&table, l, shstrndx, &strtab) ||
      !file_range(&bytes, strtab.offset, strtab.size, &names))
    return false;

  for (uint64_t i = 0; i < shnum; i++) {
    section_header_t h;
    if (!read_section_header(&table, l, i, &h)) return false;
    const int match = name_matches(&names, h.name, name);
    if (match < 0) return false;
    if (match) {
      out->addr = h.addr;
      out->size = h.size;
      out->offset = h.offset;
      return true;
    }
  }
  return false;
}
