// The SYS service: the stack-address sample and the uptime for each info cycle.
#pragma once

#include <stddef.h>

#include "tav_service.h"

extern const tav_service_t service_sys;

// Does nothing and returns 0; also the init of the DNS preprocessor record.
int _sys_init(void);
int _sys_info(char *state, size_t state_size, int *status);
