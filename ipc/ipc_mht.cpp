// The message handler table, the per-connection receive state and the receive step that
// reads a connection's frames and hands each message to the handler of its name.
#include "ipc_mht.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common.h"

namespace {

pthread_once_t g_send_mutex_once = PTHREAD_ONCE_INIT;
int g_send_mutex_rc = 0;

// The send lock is initialised once for the process: every connector creates a table,
// and initialising a mutex again while another thread may hold it is undefined.
void init_send_mutex() { g_send_mutex_rc = pthread_mutex_init(&g_send_mutex, nullptr); }

const ipc_mht_entry_t *find_entry(const ipc_mht_t *table, const char *text) {
  if (!table) return nullptr;
  for (int i = 0; i < table->count; ++i) {
    const ipc_mht_entry_t *e = &table->entries[i];
    if (e->name && starts_with(text, e->name)) return e;
  }
  return nullptr;
}

// Finds the first message of the received body and dispatches it; whatever follows it
// in the same body is dropped with the buffer.
void dispatch_frame(ipc_mht_t *table, client_info *c) {
  c->cursor = 0;
  c->last_msg_off = 0;
  uint16_t msg_len = 0;
  if (c->recv_len == 1) return;
  char *text = reinterpret_cast<char *>(c->recv_buf);
  uint32_t total = static_cast<uint32_t>(c->recv_len);
  for (;;) {
    const ipc_mht_entry_t *e = find_entry(table, text + c->cursor);
    if (!e) {
      char excerpt[IPC_LOG_EXCERPT_SIZE];
      const char *rest = text + c->last_msg_off;
      IpcLogPeer(ClientInfoLog(c), "no valid message found in receive buffer : %s",
                 IpcLogExcerpt(rest, strnlen(rest, total - c->last_msg_off), excerpt));
      return;
    }
    c->last_msg_off = c->cursor;
    ipc_divide_result_t rc = IPC_DIVIDE_MALFORMED;
    if (e->type == IPC_MSG_TYPE_STR) {
      rc = divide_msg_str(&c->cursor, &c->last_msg_off, &msg_len, e->name);
    } else if (e->type == IPC_MSG_TYPE_PAYLOAD) {
      rc = divide_msg_payload(&c->cursor, &c->last_msg_off, &total, c->recv_buf, &msg_len, e->name, ClientInfoLog(c));
    } else {
      IpcLogPeer(ClientInfoLog(c), "message type error : %d", e->type);
    }
    if (rc == IPC_DIVIDE_OK) {
      HandleTAVMessage(text + c->last_msg_off, msg_len, table, c);
      return;
    }
    IpcLogPeer(ClientInfoLog(c), "failed to divide response last_msg_off = %d, msg_len = %d, continue parsing",
                 static_cast<int>(c->last_msg_off), static_cast<int>(msg_len));
    // An entry of unknown type leaves the cursor where it was, so the same entry
    // would match again for ever: the frame ends there.
    if (e->type != IPC_MSG_TYPE_STR && e->type != IPC_MSG_TYPE_PAYLOAD) return;
    if (static_cast<long>(c->cursor) >= static_cast<long>(c->recv_len) - 1) return;
  }
}

}  // namespace

ipc_mht_t *IpcMessageTableInit(int count) {
  ipc_mht_t *table = count < 0 ? nullptr : static_cast<ipc_mht_t *>(calloc(1, sizeof *table));
  if (!table) {
    tav_log_to_file("create message table null");
    return nullptr;
  }
  table->count = count;
  table->entries = static_cast<ipc_mht_entry_t *>(calloc(count > 0 ? count : 1, sizeof *table->entries));
  if (!table->entries) {
    free(table);
    tav_log_to_file("create message table null");
    return nullptr;
  }
  pthread_once(&g_send_mutex_once, init_send_mutex);
  if (g_send_mutex_rc != 0) tav_log_to_file("failed to initialize send thread mutex");
  return table;
}

void IpcMessageTableDestroy(ipc_mht_t *table) {
  if (!table) return;
  free(table->entries);
  free(table);
}

int GetMessageTableSize(ipc_mht_t *table) { return table ? table->count : 0; }

ipc_mht_entry_t *GetMessageTable(ipc_mht_t *table) { return table ? table->entries : nullptr; }

void ClientInfoInit(client_info *client, int fd, int pid) {
  memset(client, 0, sizeof *client);
  client->fd = fd;
  IpcPeerInit(&client->peer, pid);
  ipc_frame_init(&client->frame);
  ClientInfoSetLog(client, nullptr);
  pthread_mutex_init(&client->send_lock, nullptr);
}

void ClientInfoClear(client_info *client) {
  ipc_frame_release(&client->frame);
  free(client->recv_buf);
  client->recv_buf = nullptr;
  IpcPeerRelease(&client->peer);
}

void ClientInfoSetLog(client_info *client, ipc_log_budget_t *budget) {
  client->frame.log.budget = budget;
  client->frame.log.peer = &client->peer;
}

const ipc_peer_log_t *ClientInfoLog(const client_info *client) { return client ? &client->frame.log : nullptr; }

int ClientInfoSend(client_info *client, ipc_message_t *msg) {
  if (!client) return SendZepMessage(-1, msg);
  return SendZepMessageLocked(client->fd, msg, &client->send_lock);
}

bool ClientInfoFrameFromPeer(const client_info *client) {
  return client && client->peer.pid > 0 && client->frame.sender_pid == client->peer.pid;
}

namespace {

int receive(ipc_mht_t *table, client_info *client) {
  // Only the bytes already in the socket are taken, so a peer that stops in the middle
  // of a frame holds up nobody; its frame is completed on a later call.
  const int rc = ipc_frame_read(client->fd, &client->frame, IPC_READ_NOWAIT);
  if (rc == IPC_READ_PENDING) return IPC_RECV_DONE;
  if (rc == IPC_READ_CLOSED) {
    ipc_frame_release(&client->frame);
    return IPC_RECV_CLOSED;
  }
  if (rc != IPC_READ_OK) {
    IpcLogPeer(ClientInfoLog(client), "read error from ZEP message socket");
    ipc_frame_release(&client->frame);
    return IPC_RECV_FAILED;
  }
  client->recv_len = static_cast<int>(client->frame.got);
  client->recv_buf = ipc_frame_take(&client->frame);
  dispatch_frame(table, client);
  free(client->recv_buf);
  client->recv_buf = nullptr;
  return IPC_RECV_DONE;
}

}  // namespace

int comm_recv(ipc_mht_t *table, client_info *client) {
  if (!client || client->fd < 0) {
    tav_log_to_file("null socket pointer");
    return IPC_RECV_NO_SOCKET;
  }
  return receive(table, client);
}

int HandleTAVMessage(char *message, uint32_t length, ipc_mht_t *table, client_info *client) {
  if (!message || length == 0) {
    IpcLogPeer(ClientInfoLog(client), "data buffer is not allocated while length is specified");
    return 1;
  }
  for (int i = 0; table && i < table->count; ++i) {
    const ipc_mht_entry_t *e = &table->entries[i];
    if (!e->name || strncmp(message, e->name, strlen(e->name)) != 0) continue;
    if (!e->handler) return 1;
    if (e->type == IPC_MSG_TYPE_PAYLOAD) {
      uint16_t payload_len = 0;
      char *payload = ParsePayload(message, static_cast<uint16_t>(length), &payload_len, ClientInfoLog(client));
      return e->handler(e->user_data, payload, payload_len, client);
    }
    return e->handler(e->user_data, message, static_cast<uint16_t>(length), client);
  }
  char excerpt[IPC_LOG_EXCERPT_SIZE];
  IpcLogPeer(ClientInfoLog(client), "invalid message has been received : %s",
             IpcLogExcerpt(message, strnlen(message, length), excerpt));
  return 1;
}
