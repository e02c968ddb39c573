// The agent link state: whether the security agent is connected, under the link lock, and
// beside it, under the same lock, the count of wakes of the agent thread. The lock is
// statically initialised, so it is usable before any thread starts.
#pragma once

#include <stdint.h>

// Sets the connected flag, logging "set client connected." or "set client
// disconnected." on every call, and wakes a thread waiting for the link.
void set_sagent_connected(bool connected);
bool sagent_connected(void);
// Returns once the security agent is connected, sleeping while it is not.
void wait_sagent_connected(void);

// Wakes the agent thread from wait_agent_work: a command has been taken in. Every change
// of the connected flag wakes it as well.
void wake_agent(void);
// The count of wakes so far. Read it before deciding how long to sleep and hand it to
// wait_agent_work, so that a wake in between is not lost.
unsigned long agent_wakes(void);
// The agent thread's sleep while it has nothing in hand: returns once wait_ms have passed
// (on the monotonic clock), or as soon as a wake has come since seen was read.
void wait_agent_work(unsigned long seen, uint64_t wait_ms);
