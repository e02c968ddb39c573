// The message handler table, the per-connection receive state and the receive step that
// reads a connection's frames and hands each message to the handler of its name.
#pragma once

#include <stdint.h>

#include "ipc_message.h"

// Entry kinds: the message is the bare name, or name, length field and payload.
#define IPC_MSG_TYPE_STR 0
#define IPC_MSG_TYPE_PAYLOAD 1

// Results of comm_recv.
#define IPC_RECV_DONE 0       // a frame was consumed or a read failed; or the frame is not complete yet
#define IPC_RECV_NO_SOCKET 1  // the record has no socket
#define IPC_RECV_CLOSED 3     // the peer has closed the connection

// Called for a matching message: (user_data, payload, length, fd, pid). For a payload
// entry the payload and its announced length, or (null, 0) when it cannot be extracted;
// for a bare-name entry the message text and its length. The payload points into the
// frame buffer and is valid only during the call. 0 handled, other values refused.
typedef int (*ipc_message_handler_t)(void *user_data, char *payload, uint16_t length, int fd, int pid);

typedef struct {
  const char *name;  // not owned by the table
  int type;          // IPC_MSG_TYPE_STR or IPC_MSG_TYPE_PAYLOAD
  ipc_message_handler_t handler;
  void *user_data;
} ipc_mht_entry_t;

typedef struct {
  int count;
  ipc_mht_entry_t *entries;  // names are tried in this order
} ipc_mht_t;

// One connection and its receive state.
struct client_info {
  int fd;             // negative: none
  int pid;            // the peer's process id from its credentials, -1 when unknown
  ipc_frame_t frame;  // the frame being received (its read status and announced length)
  int recv_len;       // body bytes of the frame being parsed
  uint8_t *recv_buf;  // buffer of the frame being parsed; null between frames
  uint32_t cursor;    // parse position in recv_buf
  uint32_t last_msg_off;
  client_info *next;  // the task's list
};

// The table record with count unfilled entries (the caller fills all of them), or null.
// Also initialises g_send_mutex.
ipc_mht_t *IpcMessageTableInit(int count);
void IpcMessageTableDestroy(ipc_mht_t *table);
int GetMessageTableSize(ipc_mht_t *table);
ipc_mht_entry_t *GetMessageTable(ipc_mht_t *table);

// A record for socket fd with no frame under way.
void ClientInfoInit(client_info *client, int fd, int pid);
// Releases the record's frame buffers (not its socket).
void ClientInfoClear(client_info *client);

// Pause after a frame read that failed for a reason other than the peer closing, in
// microseconds. One second; only the fuzz harness shortens it.
extern unsigned int g_ipc_read_error_pause_us;

// Called when the connection's socket is readable: takes the bytes that are there
// without waiting and, once a whole frame is in, dispatches its first message.
int comm_recv(ipc_mht_t *table, client_info *client);
// Hands one message to the first entry whose name it begins with: the handler's result,
// or 1 when nothing was dispatched.
int HandleTAVMessage(char *message, uint32_t length, ipc_mht_t *table, client_info *client);
