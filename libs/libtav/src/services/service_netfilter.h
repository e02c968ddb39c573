// The NETFILTER service: new network flows and DNS answers seen on the wire, reported in
// each info cycle. The capture (netfilter_capture.h) hands every frame to the daemon's flow
// state (netfilter_flows.h); the info hook drains that state one entry per call.
#pragma once

#include <stddef.h>

#include "netfilter_capture.h"
#include "netfilter_flows.h"
#include "tav_service.h"

// The daemon's flow state and capture, one of each per process.
extern netfilter_flows_t g_netfilter;
extern netfilter_capture_t g_netfilter_capture;

// The preprocessors the daemon consults; the table ends with a null slot.
extern const netfilter_pre_processor_t *netfilter_pre_processor_table[];

// The sink that hands the capture's frames to a flow state (its ctx).
extern const netfilter_sink_t netfilter_flows_sink;

extern const tav_service_t service_netfilter;

// Service hooks: the init hook sets up the flow state, opens the capture and starts its
// thread; the info hook writes one entry of the turn per call (netfilter_flows_report).
int _netfilter_init(void);
int _netfilter_info(char *state, size_t state_size, int *status);

// Sets up the daemon's flow state once (its mutex and key). Returns 0 or -1.
[[nodiscard]] int netfilter_setup(void);
// Puts the daemon's flow state back as at process start for the next test: everything
// kept, counted and limited is forgotten. The capture is left alone: a capture thread may
// be using it (tests, fuzzers, benchmark).
void netfilter_reset(void);
