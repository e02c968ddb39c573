// The SYS service: the stack-address sample and the uptime for each info cycle.
#pragma once

#include <stddef.h>

#include "tav_service.h"

extern const tav_service_t service_sys;

// The service keeps no state: its hooks ignore `self`.
int sys_init(void *self);
int sys_info(void *self, char *state, size_t state_size, int *status);
