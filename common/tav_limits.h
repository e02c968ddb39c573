// Sizes and limits shared across the daemon's subsystems, each stated once.
#pragma once

// Paths: every path buffer holds 4095 characters and a terminator.
#define TAV_PATH_SIZE 4096

// Report texts of the message schema (terminator included).
#define TAV_SHORT_TEXT_SIZE 96
#define TAV_LONG_TEXT_SIZE 1024

// Largest encoded report that can be sent: the largest message the schema can carry (a
// path of 1023 characters with a 95-character attribute, the SHA-1 and the SHA-256, or a
// full device information text, and a signed run's place in it), so that no report is ever
// too large for its buffer. The core checks it against the schema's own figure.
#define TAV_REPORT_BUF_SIZE 1330

// Info hooks write their state text into a buffer of this size.
#define TAV_STATE_TEXT_SIZE TAV_LONG_TEXT_SIZE

// ROM hashes at most this many bytes per step.
#define ROM_SLICE_SIZE 8192

// A job step's time budget (the STEP_BUDGET_MS setting) is at most this many
// milliseconds: half of the agent's 200 ms period, so the link is still served between steps.
#define TAV_STEP_BUDGET_MAX_MS 100

// The file scan hashes at most this many bytes of a file per step; a larger file takes
// several steps and is still one item.
#define FSCAN_FILE_SLICE_SIZE (8 * 1024 * 1024)

// New entries accepted per capture queue between two report turns.
#define NETFILTER_QUEUE_LIMIT 50

// Values resolved by the configuration's value locator (255 characters).
#define TAV_LOCATOR_VALUE_SIZE 256

// The local socket's frame body length is four hex digits.
#define IPC_MAX_BODY_LEN 0xffff

// Device-information text buffer.
#define TAV_DEVICE_ID_SIZE 384

// Installation id: 64 characters.
#define TAV_INSTALLATION_ID_LEN 64

// The configuration file of a daemon installed as a distribution's package puts it
// (/usr/sbin/tavd, whose home is /usr/): the system's configuration directory.
#define TAV_SYSTEM_CONFIG_FILE "/etc/tavd/configure.ini"

// Signed evidence: an Ed25519 public key, its signature, the SHA-256 chain over a run's
// reports and the longest challenge a command may carry.
#define TAV_SIGN_PUBLIC_KEY_SIZE 32
#define TAV_SIGN_SEED_SIZE 32
#define TAV_SIGNATURE_SIZE 64
#define TAV_EVIDENCE_CHAIN_SIZE 32
#define TAV_CHALLENGE_MAX_SIZE 32
// The public key's text: "ed25519:" and 64 hex digits, and a terminator.
#define TAV_SIGN_KEY_TEXT_SIZE 73

// Why the daemon stops serving a connection of the security agent (SessionEnd.reason of
// the report schema): the agent has identified itself on another connection.
#define SESSION_END_SUPERSEDED 1u

// An answer the intake gives at once on the command's own connection (a job_state or
// cancelled message, header included) always fits this many encoded bytes.
#define TAV_REPLY_BUF_SIZE 96

// The log: lines held until the log directory is known (at most this many, in this many
// bytes), and the size of the day's evidence file, which takes the day's first evidence.
#define TAV_LOG_HELD_LINES 64
#define TAV_LOG_HELD_BYTES 16384
#define TAV_LOG_FIRST_BYTES (64 * 1024)
