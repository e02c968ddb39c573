// Looks a section up by name in the bytes of an ELF file, reading every header field
// through bounds-checked reads so that a malformed or truncated file only fails.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct {
  uint64_t addr;  // sh_addr: the link-time address
  uint64_t size;  // sh_size
  uint64_t offset;  // sh_offset: where the section's bytes lie in the file
} elf_section_t;

// Walks the section headers of the file in table order and stops at the first one whose
// name equals `name`. The class byte (offset 4) selects the layout: 1 the 32-bit one,
// anything else the 64-bit one; fields are read in host byte order. Returns true and
// fills `out` when found; false when no header has that name or when the header table,
// the name table or a name examined lies outside the file.
bool elf_find_section(const uint8_t *file, size_t file_size, const char *name, elf_section_t *out);
