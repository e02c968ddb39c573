// The agent link state: whether the security agent is connected, and whether the work
// after its (re)connection is done; one flag and one lock each (the locks are created by
// the common layer's init_auditor_mutex before any thread uses them).
#pragma once

// Sets the connected flag, logging "set client connected." or "set client
// disconnected." on every call, and wakes a thread waiting for the link.
void set_sagent_connected(bool connected);
bool sagent_connected(void);
// Returns once the security agent is connected, sleeping while it is not.
void wait_sagent_connected(void);
void set_reconnected_work_done(bool done);
bool reconnected_work_done(void);
