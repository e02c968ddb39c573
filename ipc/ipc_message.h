// The local socket's frame format: building, writing and reading frames, and taking a
// received message apart into its name, length field and payload.
#pragma once

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ipc_err.h"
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

// One frame being received. The waiting reader fills it in one call; the non-waiting one
// keeps it in the connection record between calls, so a frame may arrive in any number
// of pieces without the reader ever blocking.
typedef struct {
  bool active;                              // a frame is begun
  ipc_data_read_status_t read_status;
  uint8_t header[IPC_FRAME_HEADER_LEN];
  uint32_t header_got;
  uint32_t payload_len;                     // N, once the header is valid
  uint8_t *buf;                             // N + 1 zeroed bytes once the header is valid
  uint32_t got;                             // body bytes received so far
  // What the last read call met on its way, for its caller's lines: receives interrupted
  // by a signal and retried, empty receives retried (the waiting mode's header), and the
  // errno of a receive that failed.
  uint32_t interrupted;
  uint32_t retried_empty;
  int error;
  // Who sent the frame, from the credentials the kernel attaches to every piece of it on a
  // socket with SO_PASSCRED: the pid and uid common to all pieces, or -1 when a piece came
  // without credentials or from another sender. Kept after the frame is taken.
  int sender_pid;
  int64_t sender_uid;
} ipc_frame_t;

typedef enum { IPC_READ_WAIT, IPC_READ_NOWAIT } ipc_read_mode_t;

// ---- Building and writing -------------------------------------------------------------
// Builds the body for id into msg: IPC_OK; IPC_ERR_ARGUMENT (msg null: "message is NULL";
// payload null: "null info string", length set to 0); IPC_ERR_NO_MEMORY and
// IPC_ERR_TOO_LONG (length set to 0); IPC_ERR_UNKNOWN_ID for an unassigned id, which
// leaves the record untouched. Only a build that gives IPC_OK sets data.
ipc_err_t IpcMessageBuild(ipc_message_id_t id, ipc_message_t *msg, const char *payload, uint32_t length);
// Allocates "name,<length hex>,<payload>\0" into *out and its size into *size: IPC_OK,
// IPC_ERR_ARGUMENT, IPC_ERR_TOO_LONG or IPC_ERR_NO_MEMORY (then *size is 0).
ipc_err_t IpcMessageBuildBody(uint8_t **out, uint32_t *size, const char *payload, uint32_t length, const char *name);
// Writes one frame holding lock around its writes, so that the frames of threads sharing
// the socket never interleave: the lock of the record that owns the socket (a connection's
// send lock, ClientInfoSend), or null when the calling thread is the socket's only writer.
// IPC_OK (also for an empty message, of which nothing is written), IPC_ERR_ARGUMENT,
// IPC_ERR_TOO_LONG or IPC_ERR_SEND (errno left). The record is neither changed nor freed.
ipc_err_t IpcMessageSend(int fd, ipc_message_t *msg, pthread_mutex_t *lock);

// ---- Reading --------------------------------------------------------------------------
// Validates four header characters (only 0-9 and a-f) and yields the body length.
bool ipc_parse_header(const uint8_t header[IPC_FRAME_HEADER_LEN], uint32_t *length);
void ipc_frame_init(ipc_frame_t *frame);
// Hands the finished frame's buffer to the caller and readies the record for the next
// frame; read_status and payload_len keep describing the frame just read.
uint8_t *ipc_frame_take(ipc_frame_t *frame);
// Releases the frame's buffer and readies the record for the next frame.
void ipc_frame_release(ipc_frame_t *frame);
// Advances the frame on fd, writing no line: IPC_READ_WAIT receives until the frame is
// complete; IPC_READ_NOWAIT takes only the bytes already there and gives IPC_ERR_PENDING
// when more are needed. IPC_OK, IPC_ERR_CLOSED, IPC_ERR_RECEIVE (frame->error),
// IPC_ERR_HEADER or IPC_ERR_NO_MEMORY end the frame; the caller then owns frame->buf (if
// set). A failed receive also leaves its errno (ECONNRESET...).
ipc_err_t ipc_frame_read(int fd, ipc_frame_t *frame, ipc_read_mode_t mode);

// How far a frame had come before a read call, so that its caller can say what the call did.
typedef enum {
  IPC_FRAME_IDLE = 0,  // no frame begun
  IPC_FRAME_HEADER,    // the header is being read
  IPC_FRAME_BODY,      // the body is being read
  IPC_FRAME_DONE,
} ipc_frame_progress_t;
ipc_frame_progress_t ipc_frame_progress(const ipc_frame_t *frame);
// The lines of one read call that started at before and gave rc, each once: the frame's
// steps ("looking forward 4 bytes for header", "header is valid : %d", ...) and the reason
// it ended, under log (null: no limit).
void ipc_frame_log(const ipc_peer_log_t *log, ipc_frame_progress_t before, const ipc_frame_t *frame, ipc_err_t rc);
// Reads exactly one frame from fd, waiting for all of it, and writes its lines. On success
// *buf is a fresh zero-filled buffer of N + 1 bytes with the body first, and *got and
// *announced hold N. IPC_OK, IPC_ERR_CLOSED, IPC_ERR_ARGUMENT or another reason the frame
// could not be read. The caller releases *buf whenever it was set. status and announced
// may be null.
ipc_err_t read_from_fd(int fd, uint8_t **buf, int *got, ipc_data_read_status_t *status, int *announced);

// ---- Taking a message apart -----------------------------------------------------------
// text when it is at least as long as prefix and begins with it, otherwise null.
const char *starts_with(const char *text, const char *prefix);

// One message with payload in a received body.
typedef struct {
  uint32_t offset;       // of its name in the body
  uint16_t length;       // its extent: the name, the length field, two commas, the payload
  uint32_t announced;    // the length field's value
  const char *payload;   // inside the body; null when it is not taken
  uint16_t payload_len;  // 0 without payload
  // Where a search for another message would go on after a failure: past the first
  // character when there is no comma, past the first comma, or at the second.
  uint32_t resume;
} ipc_message_view_t;

// Takes apart the message named name at offset off of the total bytes of body (a zero byte
// after them, as the reader leaves it), in one pass: IPC_OK with its extent and payload;
// IPC_ERR_NAME_EXTENDED with its extent but no payload (name is the prefix of a longer
// word); or why it is no message: IPC_ERR_NO_SEPARATOR, IPC_ERR_NO_SECOND_SEPARATOR,
// IPC_ERR_LENGTH_FIELD, IPC_ERR_LENGTH_ZERO, IPC_ERR_PAYLOAD_SHORT. Writes no line.
ipc_err_t IpcMessageDivide(const uint8_t *body, uint32_t total, uint32_t off, const char *name,
                           ipc_message_view_t *out);
