// The registry of measurement services, in report order: info cycles report SYS before
// the network flows, jobs report ROM items before the files.
#include "service_fscan.h"
#include "service_netfilter.h"
#include "service_rom.h"
#include "service_sys.h"
#include "tav_service.h"

const tav_service_t *tav_service_table[] = {
    &service_sys,
    &service_rom,
    &service_fscan,
    &service_netfilter,
    nullptr,
};
