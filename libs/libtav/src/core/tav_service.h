// The contract between the attestation core and its measurement services: the service
// record, its four hooks, the table a session is made with, and the status word through
// which a hook says what comes next.
#pragma once

#include <stddef.h>

#include "tav_digest.h"

// Status words a hook writes (with result 0).
#define TAV_HOOK_FIRST 0  // written by the core: first call for this service
#define TAV_HOOK_AGAIN 1  // nothing to publish, call again
#define TAV_HOOK_MORE 2   // an item is ready, more to come
#define TAV_HOOK_LAST 3   // an item is ready, the service is done

// The attest and measure hooks feed the bytes they measure through tav_digest_update, into
// the item's digests (and the MAC's); they never start or finish them. One call feeds every
// digest the job keeps, so each byte is read once. Every hook is given `self`, the record
// of the service's own state that its table entry carries.
typedef int (*tav_init_hook_t)(void *self);
typedef int (*tav_info_hook_t)(void *self, char *state, size_t state_size, int *status);
typedef int (*tav_attest_hook_t)(void *self, char *path, size_t path_size, char *attribute,
                                 size_t attribute_size, tav_digest_t *item, int *status);
typedef int (*tav_measure_hook_t)(void *self, tav_digest_t *item, tav_digest_t *mac, int *status);

typedef struct {
  const char *name;
  tav_init_hook_t init;
  tav_info_hook_t info;
  tav_attest_hook_t attest;
  tav_measure_hook_t measure;
} tav_service_t;

// One entry of a session's service table: a service's hooks and the record they work on.
// Whoever builds the table owns the records (the daemon its services, a tool or a test
// its own); a table ends with an entry whose `hooks` is null.
typedef struct {
  const tav_service_t *hooks;
  void *self;
} tav_service_slot_t;

// Most entries a table may hold before its end.
#define TAV_MAX_SERVICES 8
