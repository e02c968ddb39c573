// The message handler table, the per-connection receive state and the receive step that
// reads a connection's frames and hands each message to the handler of its name.
#include "ipc_mht.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common.h"

namespace {

const ipc_mht_entry_t *find_entry(const ipc_mht_t *table, const char *text) {
  if (!table) return nullptr;
  for (int i = 0; i < table->count; ++i) {
    const ipc_mht_entry_t *e = &table->entries[i];
    if (e->name && starts_with(text, e->name)) return e;
  }
  return nullptr;
}

// Takes apart the message of entry e found at off: a bare name is its own extent.
ipc_err_t divide(const ipc_mht_entry_t *e, const uint8_t *body, uint32_t len, uint32_t off, ipc_message_view_t *m) {
  if (e->type == IPC_MSG_TYPE_PAYLOAD) return IpcMessageDivide(body, len, off, e->name, m);
  memset(m, 0, sizeof *m);
  m->offset = off;
  if (e->type != IPC_MSG_TYPE_STR) return IPC_ERR_ENTRY_TYPE;
  m->length = static_cast<uint16_t>(strlen(e->name));
  m->resume = off + m->length;
  m->payload = reinterpret_cast<const char *>(body) + off;
  m->payload_len = m->length;
  return IPC_OK;
}

// The lines of one parse, each once: the first message that could not be taken apart and
// the verdict.
void log_parse(const ipc_peer_log_t *log, const uint8_t *body, uint32_t len, const ipc_parsed_t *p, ipc_err_t rc) {
  switch (p->failed) {
    case IPC_OK:
      break;
    case IPC_ERR_NO_SEPARATOR:
      IpcLogPeer(log, "the 1st seperator of message is not detected");
      break;
    case IPC_ERR_NO_SECOND_SEPARATOR:
      IpcLogPeer(log, "the 2nd seperator of message is not detected");
      break;
    case IPC_ERR_LENGTH_FIELD:
      IpcLogPeer(log, "length of message length exceeded, skip this response");
      break;
    case IPC_ERR_LENGTH_ZERO:
      IpcLogPeer(log, "invalid length of message info length");
      break;
    case IPC_ERR_PAYLOAD_SHORT:
      IpcLogPeer(log, "pending is detected");
      break;
    case IPC_ERR_ENTRY_TYPE:
      IpcLogPeer(log, "message type error : %d", p->failed_entry->type);
      break;
    default:
      break;
  }
  // No failed message has a length of its own: the line has always shown 0.
  if (p->failed != IPC_OK)
    IpcLogPeer(log, "failed to divide response last_msg_off = %d, msg_len = %d, continue parsing",
               static_cast<int>(p->failed_offset), 0);
  if (rc == IPC_ERR_NO_NAME) {
    char excerpt[IPC_LOG_EXCERPT_SIZE];
    const char *rest = reinterpret_cast<const char *>(body) + p->name_offset;
    IpcLogPeer(log, "no valid message found in receive buffer : %s",
               IpcLogExcerpt(rest, strnlen(rest, len - p->name_offset), excerpt));
  } else if (rc == IPC_ERR_NAME_EXTENDED) {
    IpcLogPeer(log, "invalied length of message : %d", static_cast<int>(p->message.announced));
  }
}

// Hands the parsed message to its entry's handler. The payload points into the frame's
// buffer, which the caller keeps until the handler has returned.
void dispatch(const ipc_parsed_t *p, client_info *client) {
  const ipc_mht_entry_t *e = p->entry;
  if (!e->handler) return;
  e->handler(e->user_data, const_cast<char *>(p->message.payload), p->message.payload_len, client);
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
  if (pthread_mutex_init(&client->send_lock, nullptr) != 0) tav_log_to_file("failed to initialize send thread mutex");
}

void ClientInfoClear(client_info *client) {
  ipc_frame_release(&client->frame);
  IpcPeerRelease(&client->peer);
}

void ClientInfoSetLog(client_info *client, ipc_log_budget_t *budget) {
  client->log.budget = budget;
  client->log.peer = &client->peer;
}

const ipc_peer_log_t *ClientInfoLog(const client_info *client) { return client ? &client->log : nullptr; }

ipc_err_t ClientInfoSend(client_info *client, ipc_message_t *msg) {
  if (!client) return IpcMessageSend(-1, msg, nullptr);
  return IpcMessageSend(client->fd, msg, &client->send_lock);
}

bool ClientInfoFrameFromPeer(const client_info *client) {
  return client && client->peer.pid > 0 && client->frame.sender_pid == client->peer.pid;
}

ipc_err_t IpcParseBody(const ipc_mht_t *table, const uint8_t *body, uint32_t len, ipc_parsed_t *out) {
  memset(out, 0, sizeof *out);
  if (len == 1) return IPC_ERR_BODY_TOO_SHORT;
  const char *text = reinterpret_cast<const char *>(body);
  uint32_t cursor = 0;
  for (;;) {
    const ipc_mht_entry_t *e = find_entry(table, text + cursor);
    if (!e) return IPC_ERR_NO_NAME;
    out->name_offset = cursor;
    const ipc_err_t rc = divide(e, body, len, cursor, &out->message);
    if (rc == IPC_OK || rc == IPC_ERR_NAME_EXTENDED) {
      out->entry = e;
      return rc;
    }
    if (out->failed == IPC_OK) {
      out->failed = rc;
      out->failed_offset = cursor;
      out->failed_entry = e;
    }
    // An entry of unknown type leaves the cursor where it was, so the same entry would
    // match again for ever: the body ends there.
    if (rc == IPC_ERR_ENTRY_TYPE) return rc;
    cursor = out->message.resume;
    if (static_cast<long>(cursor) >= static_cast<long>(len) - 1) return rc;
  }
}

ipc_err_t comm_recv(ipc_mht_t *table, client_info *client) {
  if (!client || client->fd < 0) {
    tav_log_to_file("null socket pointer");
    return IPC_ERR_ARGUMENT;
  }
  // Only the bytes already in the socket are taken, so a peer that stops in the middle
  // of a frame holds up nobody; its frame is completed on a later call.
  const ipc_frame_progress_t before = ipc_frame_progress(&client->frame);
  const ipc_err_t rc = ipc_frame_read(client->fd, &client->frame, IPC_READ_NOWAIT);
  ipc_frame_log(ClientInfoLog(client), before, &client->frame, rc);
  if (rc == IPC_ERR_PENDING) return rc;
  if (rc != IPC_OK) {
    if (rc != IPC_ERR_CLOSED) IpcLogPeer(ClientInfoLog(client), "read error from ZEP message socket");
    ipc_frame_release(&client->frame);
    return rc;
  }
  const uint32_t len = client->frame.got;
  uint8_t *body = ipc_frame_take(&client->frame);
  ipc_parsed_t parsed;
  const ipc_err_t parse = IpcParseBody(table, body, len, &parsed);
  log_parse(ClientInfoLog(client), body, len, &parsed, parse);
  if (parsed.entry) dispatch(&parsed, client);
  free(body);
  return IPC_OK;
}
