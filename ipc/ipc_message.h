// The local socket's frame format: building, writing and reading frames, and taking a
// received message apart into its name, length field and payload.
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ipc_peer.h"
#include "tav_limits.h"

// A frame is a 4-character lowercase hex header holding the body length N, then N body
// bytes. A message with payload has the body "name,<L in hex>,<L payload bytes>\0".
#define IPC_FRAME_HEADER_LEN 4
// Characters of the length field between the two commas ("%x" of at most 0xffff).
#define IPC_LENGTH_FIELD_MAX 4

// Message identifiers; the numeric values are part of the protocol. The fixed underlying
// type makes any int a valid value, so an unassigned one can be passed and refused.
typedef enum : int {
  IPC_MSG_TEST = 0,
  IPC_MSG_SOC_UL = 100,
  IPC_MSG_SOC_DL = 101,
  IPC_MSG_CLIENT_CONN_STATUS = 102,
  IPC_MSG_REQ_INFO = 120,
  IPC_MSG_RESP_INFO = 121,
  IPC_MSG_REQ_QUERY_TICKET = 122,
  IPC_MSG_RESP_QUERY_TICKET = 123,
} ipc_message_id_t;

// One built message ready to be written: `length` body bytes at `data`. Callers start
// with data null and length 0 and release data after sending.
typedef struct {
  uint32_t length;
  uint8_t *data;
} ipc_message_t;

// How far the reading of the current frame has come.
typedef enum {
  IPC_DATA_READ_HEADER = 0,
  IPC_DATA_READ_PAYLOAD = 1,
  IPC_DATA_READ_DONE = 2,
} ipc_data_read_status_t;

// Results of the frame readers.
#define IPC_READ_OK 0
#define IPC_READ_FAILED (-1)
#define IPC_READ_CLOSED (-2)
#define IPC_READ_PENDING 1  // non-waiting reader only: the frame is not complete yet

// One frame being received. The waiting reader fills it in one call; the non-waiting one
// keeps it in the connection record between calls, so a frame may arrive in any number
// of pieces without the reader ever blocking.
typedef struct {
  bool active;                              // the frame's first log line is written
  ipc_data_read_status_t read_status;
  uint8_t header[IPC_FRAME_HEADER_LEN];
  uint32_t header_got;
  uint32_t payload_len;                     // N, once the header is valid
  uint8_t *buf;                             // N + 1 zeroed bytes once the header is valid
  uint32_t got;                             // body bytes received so far
  // Who sent the frame, from the credentials the kernel attaches to every piece of it on a
  // socket with SO_PASSCRED: the pid and uid common to all pieces, or -1 when a piece came
  // without credentials or from another sender. Kept after the frame is taken.
  int sender_pid;
  int64_t sender_uid;
  // Whose lines the reader writes; set by the owner after ipc_frame_init (a task sets its
  // budget and the connection's peer), kept across frames. {null, null}: no limit.
  ipc_peer_log_t log;
} ipc_frame_t;

typedef enum { IPC_READ_WAIT, IPC_READ_NOWAIT } ipc_read_mode_t;

// Held around the two writes of one frame, so frames of different threads never
// interleave. Usable from program start; IpcMessageTableInit reports its initialisation.
extern pthread_mutex_t g_send_mutex;

// ---- Building and writing -------------------------------------------------------------
// Builds the body for id into msg. 1 only when msg is null; 0 otherwise, also when
// nothing was built (then data is left as it was, or length is 0). An unassigned id
// leaves the record untouched.
int CreateZepMessage(ipc_message_id_t id, ipc_message_t *msg, const char *payload, uint32_t length);
// Allocates "name,<length hex>,<payload>\0" into *out and returns its size, or 0.
uint32_t CreateZepPayloadMessage(uint8_t **out, const char *payload, uint32_t length, const char *name);
// Writes one frame; 0 on success (and for an empty message, of which nothing is
// written), 1 on failure. The record is neither changed nor freed. Holds g_send_mutex
// around the frame.
int SendZepMessage(int fd, ipc_message_t *msg);
// The same, holding lock (the connection's own send lock) around the frame instead.
int SendZepMessageLocked(int fd, ipc_message_t *msg, pthread_mutex_t *lock);

// ---- Reading --------------------------------------------------------------------------
// Validates four header characters (only 0-9 and a-f) and yields the body length.
bool ipc_parse_header(const uint8_t header[IPC_FRAME_HEADER_LEN], uint32_t *length);
void ipc_frame_init(ipc_frame_t *frame);
// Hands the finished frame's buffer to the caller and readies the record for the next
// frame; read_status and payload_len keep describing the frame just read.
uint8_t *ipc_frame_take(ipc_frame_t *frame);
// Releases the frame's buffer and readies the record for the next frame.
void ipc_frame_release(ipc_frame_t *frame);
// Advances the frame on fd. IPC_READ_WAIT receives until the frame is complete;
// IPC_READ_NOWAIT takes only the bytes already there and returns IPC_READ_PENDING when
// more are needed. IPC_READ_OK, IPC_READ_FAILED or IPC_READ_CLOSED end the frame; the
// caller then owns frame->buf (if set). A failed receive leaves its errno (ECONNRESET...).
int ipc_frame_read(int fd, ipc_frame_t *frame, ipc_read_mode_t mode);
// Reads exactly one frame from fd, waiting for all of it. On success *buf is a fresh
// zero-filled buffer of N + 1 bytes with the body first, and *got and *announced hold N.
// 0 success, -2 the peer closed, -1 any other failure. The caller releases *buf whenever
// it was set. status and announced may be null.
int read_from_fd(int fd, uint8_t **buf, int *got, ipc_data_read_status_t *status, int *announced);

// ---- Taking a message apart -----------------------------------------------------------
// text when it is at least as long as prefix and begins with it, otherwise null.
const char *starts_with(const char *text, const char *prefix);
// What taking one message out of a received body found.
typedef enum {
  IPC_DIVIDE_OK = 0,         // the message's extent is known: *msg_len and *cursor
  IPC_DIVIDE_INCOMPLETE = 1, // a separator is missing or the payload is shorter than announced
  IPC_DIVIDE_MALFORMED = 2,  // a bad length field, or a null argument
} ipc_divide_result_t;

// Extent of a bare-name message found at msg_off: IPC_DIVIDE_OK, or IPC_DIVIDE_MALFORMED
// for a null argument.
ipc_divide_result_t divide_msg_str(uint32_t *cursor, uint32_t *msg_off, uint16_t *msg_len, const char *name);
// Extent of a message with payload found at msg_off in the total bytes of buf:
// IPC_DIVIDE_OK, IPC_DIVIDE_INCOMPLETE or IPC_DIVIDE_MALFORMED.
// Its lines are written under log (null: no limit).
ipc_divide_result_t divide_msg_payload(uint32_t *cursor, uint32_t *msg_off, uint32_t *total, const uint8_t *buf,
                                       uint16_t *msg_len, const char *name, const ipc_peer_log_t *log = nullptr);
// The payload inside a zero-terminated message of msg_len bytes, its length stored
// through payload_len; null (length 0) when the message does not parse.
// Its lines are written under log (null: no limit).
char *ParsePayload(char *msg, uint16_t msg_len, uint16_t *payload_len, const ipc_peer_log_t *log = nullptr);
