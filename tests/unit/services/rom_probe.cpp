// A program that attests its own code through the ROM hooks and prints the item: the
// digest (daemon's hex), the region size, the path and the attribute text. Built once at
// a fixed address and once position-independent.
#include <stdio.h>

#include "service_rom.h"
#include "tav_limits.h"
#include "tav_utils.h"

int main() {
  rom_cursor_t g_rom = {};
  rom_init(&g_rom);
  tav_digest_t item;
  tav_digest_start(&item, false);
  char path[TAV_LONG_TEXT_SIZE] = {0};
  char attribute[TAV_SHORT_TEXT_SIZE] = {0};
  int status = 0;
  do {
    if (rom_attest(&g_rom, path, sizeof path, attribute, sizeof attribute, &item, &status) != 0) return 1;
  } while (status != TAV_HOOK_LAST);

  uint8_t digest[TAV_SHA1_DIGEST_SIZE];
  tav_digest_finish(&item, digest, nullptr);
  char hex[2 * TAV_SHA1_DIGEST_SIZE + 1] = {0};
  tav_hex2string(hex, sizeof hex, digest, sizeof digest);
  printf("%s %llu %s %s\n", hex, (unsigned long long)g_rom.regions[0].size, path, attribute);
  return 0;
}
