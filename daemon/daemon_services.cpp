// The daemon's service table over its own records.
#include "daemon_services.h"

#include <string.h>

void daemon_services_init(daemon_services_t *services) {
  memset(&services->rom, 0, sizeof services->rom);
  fscan_service_init(&services->fscan);
  netfilter_service_init(&services->netfilter);
  services->table[0] = {&service_sys, nullptr};
  services->table[1] = {&service_rom, &services->rom};
  services->table[2] = {&service_fscan, &services->fscan};
  services->table[3] = {&service_netfilter, &services->netfilter};
  services->table[4] = {nullptr, nullptr};
}
