// The daemon's measurement services: the record of each and the table the session is made
// with, in report order (info cycles report SYS before the network flows, jobs report ROM
// items before the files).
#pragma once

#include "service_fscan.h"
#include "service_netfilter.h"
#include "service_rom.h"
#include "service_sys.h"
#include "tav_service.h"

typedef struct {
  rom_cursor_t rom;
  fscan_service_t fscan;
  netfilter_service_t netfilter;
  tav_service_slot_t table[5];  // SYS, ROM, FSCAN, NETFILTER and the end
} daemon_services_t;

// Puts every record as at process start and the table over them; the hooks' init runs when
// the session is made over `services->table`.
void daemon_services_init(daemon_services_t *services);
