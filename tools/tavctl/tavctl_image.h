// What a daemon running on a device image reports, worked out offline by the daemon's own
// attestation core and services: the file scan walks the image below its root, the ROM
// service hashes the ".text" section of the image's daemon binary.
#pragma once

#include <stdint.h>

#include <string>

#include "tav_digests.h"
#include "tavctl_verdict.h"

typedef struct tavctl_image_s {
  std::string root;   // the image directory
  std::string tavd;   // the daemon binary whose code is hashed
  bool progress;      // a progress line (items and bytes done) on stderr
  const char *label;  // the progress line's first word
  // The digests the jobs keep, as a daemon with this DIGESTS setting keeps them.
  int32_t digests = TAV_DIGESTS_DEFAULT;
} tavctl_image_t;

// What a measure job's result report carries (the SHA-256 texts empty without SHA-256).
typedef struct tavctl_measure_expect_s {
  std::string sum, mac;
  std::string sum256, mac256;
  uint32_t items = 0;  // the items the job measured
} tavctl_measure_expect_t;

// The items, item count and end sum of an attest job on the image. 0, or -1 with a
// one-line reason in error.
int tavctl_image_attest(const tavctl_image_t *image, tavctl_attest_expect_t *out, std::string *error);

// The same with each item handed to on_item as it is made, in order, and nothing kept:
// memory stays the same however many items the image has. on_item returns 0, or non-zero
// when it failed, which fails the run (after the job has ended).
typedef int (*tavctl_image_item_fn)(const tavctl_item_t &item, void *user);
int tavctl_image_attest_each(const tavctl_image_t *image, tavctl_image_item_fn on_item, void *user, uint32_t *total,
                             std::string *sum, std::string *sum256, std::string *error);

// The mes_fil sums and MACs of a measure job with the identity cmd_id on the image.
int tavctl_image_measure(const tavctl_image_t *image, uint64_t cmd_id, tavctl_measure_expect_t *out,
                         std::string *error);
