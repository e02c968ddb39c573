// An empty service registry, so that the tests' sessions have no services to run.
#include "tav_service.h"

const tav_service_t *tav_service_table[TAV_MAX_SERVICES + 1] = {nullptr};
