// The message handler table, the per-connection receive state and the receive step that
// reads a connection's frames and hands each message to the handler of its name.
#pragma once

#include <stdint.h>

#include "ipc_err.h"
#include "ipc_message.h"
#include "ipc_peer.h"

// Entry kinds: the message is the bare name, or name, length field and payload.
#define IPC_MSG_TYPE_STR 0
#define IPC_MSG_TYPE_PAYLOAD 1

struct client_info;

// Called for a matching message: (user_data, payload, length, connection). For a payload
// entry the payload and its announced length, or (null, 0) when it cannot be extracted;
// for a bare-name entry the message text and its length. The payload points into the
// frame buffer and is valid only during the call; the connection's frame record tells who
// sent the frame, its peer record who connected. 0 handled, other values refused.
typedef int (*ipc_message_handler_t)(void *user_data, char *payload, uint16_t length, client_info *conn);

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
  // Names this connection and no other for the life of the task: the task numbers its
  // connections 1, 2, ... as it accepts them, while a socket number and a process id
  // both come back to later peers. 0: not accepted by a task.
  uint64_t generation;
  ipc_peer_t peer;    // who connected (peer.pid: -1 when unknown)
  ipc_frame_t frame;  // the frame being received (its read status, length and sender)
  // Whose lines this connection's code writes: the task's budget and this peer. Set by
  // ClientInfoSetLog, kept for the connection's life. {null, peer}: no limit.
  ipc_peer_log_t log;
  // One frame at a time on this connection, whichever thread writes it; a sender blocked on
  // one connection holds up no other.
  pthread_mutex_t send_lock;
  // Kept by the communication task (monotonic milliseconds and list state).
  uint64_t last_data_ms;    // when the peer last sent anything (or connected)
  uint64_t frame_start_ms;  // when the unfinished frame began; 0 between frames
  int close_reason;         // 0 open, else why the task closes it at the end of its pass
  int senders;              // sends under way on other threads (under the list lock)
  bool unlinked;            // off the list; the last sender releases it
  client_info *next;        // the task's list
};

// The table record with count unfilled entries (the caller fills all of them), or null.
ipc_mht_t *IpcMessageTableInit(int count);
void IpcMessageTableDestroy(ipc_mht_t *table);
int GetMessageTableSize(ipc_mht_t *table);
ipc_mht_entry_t *GetMessageTable(ipc_mht_t *table);

// A record for socket fd with no frame under way, whose peer is known only by pid.
void ClientInfoInit(client_info *client, int fd, int pid);
// Releases the record's frame buffers and process handle (not its socket).
void ClientInfoClear(client_info *client);
// Counts the lines this connection's peer causes against budget (null: no limit). A
// task does so for every connection it accepts.
void ClientInfoSetLog(client_info *client, ipc_log_budget_t *budget);
// Where the lines of this connection's peer are counted.
const ipc_peer_log_t *ClientInfoLog(const client_info *client);
// Writes one frame to the connection under its own send lock: IpcMessageSend.
ipc_err_t ClientInfoSend(client_info *client, ipc_message_t *msg);
// True when every piece of the frame just read came from the process that connected.
bool ClientInfoFrameFromPeer(const client_info *client);

// The first message of a received body, found with one walk over the body and one look-up
// of the table.
typedef struct {
  // The entry whose handler the message goes to; null when nothing is dispatched.
  const ipc_mht_entry_t *entry;
  // For a payload entry the message taken apart (payload null when it cannot be taken);
  // for a bare-name entry its offset and length, with the message itself as payload.
  ipc_message_view_t message;
  uint32_t name_offset;  // where the last name was found: the text a refusal quotes
  // The first message on the way that could not be taken apart, and why (IPC_OK: none).
  ipc_err_t failed;
  uint32_t failed_offset;
  const ipc_mht_entry_t *failed_entry;
} ipc_parsed_t;

// Finds the first message of the len bytes of body (a zero byte after them) that a name of
// table begins, trying the entries in order and going on after a message that cannot be
// taken apart. IPC_OK or IPC_ERR_NAME_EXTENDED (without payload), both with an entry to
// dispatch to; else why nothing is: IPC_ERR_BODY_TOO_SHORT, IPC_ERR_NO_NAME, or the reason
// the last message could not be taken apart. Writes no line.
ipc_err_t IpcParseBody(const ipc_mht_t *table, const uint8_t *body, uint32_t len, ipc_parsed_t *out);

// Called when the connection's socket is readable: takes the bytes that are there
// without waiting and, once a whole frame is in, dispatches its first message; writes the
// lines of the read and of the parse, each once. IPC_OK (a frame was consumed, dispatched
// or dropped), IPC_ERR_PENDING (not complete yet), IPC_ERR_CLOSED, IPC_ERR_ARGUMENT (no
// socket); a frame that cannot be read (IPC_ERR_HEADER, IPC_ERR_RECEIVE, IPC_ERR_NO_MEMORY)
// means the stream can't be trusted to be in step again, so the connection goes, and
// nobody else waits.
ipc_err_t comm_recv(ipc_mht_t *table, client_info *client);
