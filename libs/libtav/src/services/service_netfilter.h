// The NETFILTER service: new network flows and DNS answers seen on the wire, reported in
// each info cycle. The capture (netfilter_capture.h) hands every frame to the daemon's flow
// state (netfilter_flows.h); the info hook drains that state one entry per call.
#pragma once

#include <stddef.h>

#include "netfilter_capture.h"
#include "netfilter_flows.h"
#include "tav_service.h"

// The service's record: the flow state and the capture that feeds it. The daemon keeps
// one; tests, fuzzers and the benchmark make their own.
typedef struct {
  netfilter_flows_t flows;
  netfilter_capture_t capture;
  bool set_up;       // netfilter_setup was called
  int setup_result;  // and what it gave
} netfilter_service_t;

// The preprocessors the daemon consults; the table ends with a null slot.
extern const netfilter_pre_processor_t *const netfilter_pre_processor_table[];

// The sink that hands the capture's frames to a flow state (its ctx).
extern const netfilter_sink_t netfilter_flows_sink;

extern const tav_service_t service_netfilter;

// Service hooks, `self` a netfilter_service_t: the init hook sets up the flow state, opens
// the capture and starts its thread; the info hook writes one entry of the turn per call
// (netfilter_flows_report).
int netfilter_init(void *self);
int netfilter_info(void *self, char *state, size_t state_size, int *status);

// A record as at process start: no flow state yet (netfilter_setup), no capture.
void netfilter_service_init(netfilter_service_t *n);
// Sets up the record's flow state (its mutex and key) once; later calls give the first
// call's result. Returns 0 or -1.
[[nodiscard]] int netfilter_setup(netfilter_service_t *n);
// Puts the record's flow state back as set up: everything kept, counted and limited is
// forgotten. The capture is left alone: a capture thread may be using it (tests, fuzzers,
// benchmark).
void netfilter_reset(netfilter_service_t *n);
