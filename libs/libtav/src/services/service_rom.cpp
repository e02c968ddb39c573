// The ROM service: finds the ".text" section of the running executable at start-up and
// feeds its loaded bytes to the job's SHA-1 contexts, ROM_SLICE_SIZE bytes per call.
#include "service_rom.h"

#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "elf_section.h"
#include "tav_utils.h"

namespace {

const char kSelfExe[] = "/proc/self/exe";
const char kTextSection[] = ".text";
const char kPathPrefix[] = "mem:";
const char kAttribute[] = "type:2";
// The item path has 37 characters; a path buffer of this size or smaller is refused.
const size_t kMinPathSize = 40;
const uint8_t kRegionCount = sizeof(rom_cursor_t::regions) / sizeof(rom_region_t);

// What the dynamic loader says about the main executable: its load bias (0 for a
// fixed-address build, the load address for a position-independent one) and its segments.
typedef struct {
  bool found;
  uintptr_t bias;
  const ElfW(Phdr) *phdr;
  size_t phnum;
} main_image_t;

// Picks the main executable out of the loaded objects: the one whose program headers are
// those the kernel handed to the process (AT_PHDR), or else the first one reported, which
// the loader lists first.
int find_main_image(struct dl_phdr_info *info, size_t, void *data) {
  main_image_t *image = static_cast<main_image_t *>(data);
  const uintptr_t phdr = static_cast<uintptr_t>(getauxval(AT_PHDR));
  const bool is_main = phdr != 0 && reinterpret_cast<uintptr_t>(info->dlpi_phdr) == phdr;
  if (is_main || !image->found) {
    image->found = true;
    image->bias = info->dlpi_addr;
    image->phdr = info->dlpi_phdr;
    image->phnum = info->dlpi_phnum;
  }
  return is_main ? 1 : 0;
}

// True when [addr, addr + size) lies inside one loaded segment of the image, so that the
// range the hooks read later is really mapped.
bool range_is_loaded(const main_image_t *image, uint64_t addr, uint64_t size) {
  for (size_t i = 0; i < image->phnum; i++) {
    const ElfW(Phdr) *ph = &image->phdr[i];
    if (ph->p_type != PT_LOAD) continue;
    const uint64_t start = image->bias + ph->p_vaddr;
    if (addr >= start && addr - start <= ph->p_memsz && size <= ph->p_memsz - (addr - start))
      return true;
  }
  return false;
}

// Reads the whole executable file into a new buffer; false (logged) on failure.
bool read_self(uint8_t **data, size_t *size) {
  const int fd = open(kSelfExe, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    tav_log_to_file("open fail, errno: %d\n", errno);
    return false;
  }
  bool ok = false;
  struct stat st;
  uint8_t *buf = nullptr;
  if (fstat(fd, &st) == 0 && st.st_size > 0 &&
      (buf = static_cast<uint8_t *>(malloc(static_cast<size_t>(st.st_size)))) != nullptr) {
    const ssize_t got = read(fd, buf, static_cast<size_t>(st.st_size));
    if (got == st.st_size) {
      ok = true;
    } else {
      tav_log_to_file("read fail, errno: %d\n", errno);
    }
  }
  close(fd);
  if (!ok) {
    free(buf);
    return false;
  }
  *data = buf;
  *size = static_cast<size_t>(st.st_size);
  return true;
}

// Feeds the next slice of the region into `item` and, for a measure job (`mac` given),
// into `mac` as well. Returns true when this call completed the region.
bool feed_slice(rom_cursor_t *cursor, tav_digest_t *item, tav_digest_t *mac, int *status) {
  // A job starts over on its first call; a continuation past the last region (which the
  // core never sends) starts over too rather than read beyond the region table.
  if (*status == TAV_HOOK_FIRST || cursor->region_index >= kRegionCount) {
    cursor->offset = 0;
    cursor->region_index = 0;
  }
  const rom_region_t *region = &cursor->regions[cursor->region_index];
  const uint64_t left = region->size - cursor->offset;
  const uint64_t n = left < ROM_SLICE_SIZE ? left : ROM_SLICE_SIZE;
  const uint64_t at = region->addr + cursor->offset;
  if (mac) {
    tav_log_to_file("ROM Service - addr: 0x%lx  size: 0x%lx\n", (unsigned long)at, (unsigned long)n);
  } else {
    tav_log_to_file("ROM Service - addr: 0x%lx size: 0x%lx\n", (unsigned long)at, (unsigned long)n);
  }

  // The region is this process's own loaded code: read it in place.
  const uint8_t *bytes = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(at));
  tav_digest_update(item, bytes, static_cast<size_t>(n));
  if (mac) tav_digest_update(mac, bytes, static_cast<size_t>(n));

  cursor->offset += n;
  if (cursor->offset < region->size) {
    *status = TAV_HOOK_AGAIN;
    return false;
  }
  return true;
}

// Appends the 8 bytes of `value`, most significant first, as 16 hex digits.
void append_hex64(char *text, size_t text_size, uint64_t value) {
  uint8_t be[sizeof value];
  for (size_t i = 0; i < sizeof value; i++) be[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  const size_t len = strlen(text);
  tav_hex2string(text + len, text_size - len, be, sizeof be);
}

// "mem:<addr>/<size>" into `path` and "type:2" at the start of `attribute`.
int write_item_texts(const rom_region_t *region, char *path, size_t path_size, char *attribute) {
  if (path_size <= kMinPathSize) {
    tav_log_to_file("No buffer for ROM path: 0x%x\n", (unsigned)kMinPathSize);
    return -3;
  }
  strcpy(path, kPathPrefix);
  append_hex64(path, path_size, region->addr);
  strcat(path, "/");
  append_hex64(path, path_size, region->size);
  // The attribute buffer arrives zeroed, which terminates the text.
  memcpy(attribute, kAttribute, strlen(kAttribute));
  return 0;
}

}  // namespace

int tav_hal_rom_info(rom_region_t *region) {
  uint8_t *file = nullptr;
  size_t file_size = 0;
  elf_section_t text;
  bool found = false;
  if (read_self(&file, &file_size)) {
    found = elf_find_section(file, file_size, kTextSection, &text);
    free(file);
  }

  main_image_t image = {false, 0, nullptr, 0};
  if (found && text.addr != 0) {
    dl_iterate_phdr(find_main_image, &image);
    const uint64_t addr = image.bias + text.addr;
    if (image.found && range_is_loaded(&image, addr, text.size)) {
      region->addr = addr;
      region->size = text.size;
      return 1;
    }
  }
  tav_log_to_file("get text section fail\n");
  return -1;
}

int rom_init(void *self) {
  rom_cursor_t *cursor = static_cast<rom_cursor_t *>(self);
  cursor->offset = 0;
  cursor->region_index = 0;
  cursor->regions[0].addr = 0;
  cursor->regions[0].size = 0;
  tav_hal_rom_info(&cursor->regions[0]);
  return 0;
}

int rom_attest(void *self, char *path, size_t path_size, char *attribute, size_t attribute_size,
                tav_digest_t *item, int *status) {
  rom_cursor_t *cursor = static_cast<rom_cursor_t *>(self);
  if (!path || !attribute || !item || !status || attribute_size < strlen(kAttribute)) return -2;
  if (!feed_slice(cursor, item, nullptr, status)) return 0;
  const int rc = write_item_texts(&cursor->regions[cursor->region_index], path, path_size,
                                  attribute);
  if (rc != 0) return rc;
  cursor->region_index++;
  *status = TAV_HOOK_LAST;
  return 0;
}

int rom_measure(void *self, tav_digest_t *item, tav_digest_t *mac, int *status) {
  rom_cursor_t *cursor = static_cast<rom_cursor_t *>(self);
  if (!item || !mac || !status) return -2;
  if (!feed_slice(cursor, item, mac, status)) return 0;
  cursor->region_index++;
  *status = TAV_HOOK_LAST;
  return 0;
}

const tav_service_t service_rom = {"ROM", rom_init, nullptr, rom_attest, rom_measure};
