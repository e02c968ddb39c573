// The daemon's answers to the security agent's four messages. Every handler runs on the
// main thread inside the receive loop; only a peer whose executable is the configured
// security agent may deliver commands, change the link state or read the device id.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "client_connector.h"
#include "common.h"
#include "ipc_message.h"
#include "link_state.h"

namespace {

bool same_file(const struct stat &a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

// True when conn's frame is the security agent's own: every piece of it was sent by the
// process that connected, that process ran the agent's executable already when it
// connected and runs it still (the very file, by device and inode, as the daemon sees
// the configured path now), and, when the agent's uid is configured, both the connecting
// process and the frame's sender have that uid. A path string proves nothing: the
// process may see another file at the same path in a mount namespace of its own.
bool is_agent(const tav_settings_t *s, const client_info *conn) {
  const ipc_peer_t &peer = conn->peer;
  if (!ClientInfoFrameFromPeer(conn)) return false;
  if (s->sagent_uid >= 0 && (peer.uid != s->sagent_uid || conn->frame.sender_uid != s->sagent_uid)) return false;
  struct stat agent;
  if (stat(s->sagent_path, &agent) != 0) return false;
  if (!peer.exe_known || !same_file(agent, peer.exe_dev, peer.exe_ino)) return false;
  struct stat now;
  return IpcPeerExe(&peer, &now) && same_file(agent, now.st_dev, now.st_ino);
}

// True when a peer that is not the agent poses as it: it runs the agent's executable (the
// very file), or a file at the agent's path as its own mount namespace sees it. Evidence
// of an attack, logged apart from ordinary refusals.
bool poses_as_agent(const tav_settings_t *s, const client_info *conn, const char *path) {
  struct stat agent;
  if (conn->peer.exe_known && stat(s->sagent_path, &agent) == 0 &&
      same_file(agent, conn->peer.exe_dev, conn->peer.exe_ino))
    return true;
  return path && strcmp(path, s->sagent_path) == 0;
}

// A refused peer is told at once: the daemon's side of its stream ends (it reads the end
// of the stream without ever having had a frame), while the daemon goes on reading, and
// logging, what it sends until it closes or falls silent.
void tell_refused(client_info *conn) {
  if (conn && conn->fd > 0) shutdown(conn->fd, SHUT_WR);
}

// AGENT_MSG_HANDLED when the frame on conn comes from the security agent that s names,
// whose executable path is left in path; the connection then counts as the agent's.
// Otherwise the refusal is logged and the result says why.
agent_msg_result_t identify_peer(const tav_settings_t *s, client_info *conn, char *path, int32_t size) {
  const int pid = conn ? conn->peer.pid : -1;
  if (!getPathByPid(pid, path, size)) {
    IpcLogRefusal(ClientInfoLog(conn), conn && poses_as_agent(s, conn, nullptr), "getPathByPid error.");
    tell_refused(conn);
    return AGENT_MSG_PEER_UNKNOWN;
  }
  if (!is_agent(s, conn)) {
    IpcLogRefusal(ClientInfoLog(conn), poses_as_agent(s, conn, path), "peer %d is not the security agent: %s", pid,
                  path);
    tell_refused(conn);
    return AGENT_MSG_NOT_AGENT;
  }
  conn->peer.identified = true;
  return AGENT_MSG_HANDLED;
}

// The connector when the message comes from the security agent, whose executable path is
// left in path; null, with the reason logged and put in *why, otherwise.
ClientConnector *connector_for_agent(void *user_data, client_info *conn, char *path, int32_t size,
                                     agent_msg_result_t *why) {
  if (!user_data) {
    IpcLogPeer(ClientInfoLog(conn), "cc null");
    *why = AGENT_MSG_NO_CONNECTOR;
    return nullptr;
  }
  ClientConnector *cc = static_cast<ClientConnector *>(user_data);
  *why = identify_peer(cc->settings(), conn, path, size);
  return *why == AGENT_MSG_HANDLED ? cc : nullptr;
}

// The status text is exactly word: the announced length is the word's, and so are the
// bytes, up to and including the word's terminating zero, so a prefix of the word is not
// the word and nothing may follow it in the frame. The byte after the payload is always
// there (the frame's terminator or the reader's own zero).
bool status_is(const char *status, uint16_t length, const char *word) {
  const size_t n = strlen(word);
  return length == n && memcmp(status, word, n + 1) == 0;
}

const char *const kResultTexts[] = {
    "handled",
    "no connector",
    "sender's executable unknown",
    "sender is not the security agent",
};
static_assert(sizeof kResultTexts / sizeof kResultTexts[0] == AGENT_MSG_COUNT, "every result has its text");

}  // namespace

const char *agent_msg_result_str(agent_msg_result_t result) {
  const size_t i = static_cast<size_t>(result);
  return i < AGENT_MSG_COUNT ? kResultTexts[i] : "unknown";
}

int handleSOCMessage(void *user_data, char *payload, uint16_t length, client_info *conn) {
  IpcLogPeer(ClientInfoLog(conn), "enter handleSocMessage");
  char path[TAV_PATH_SIZE];
  agent_msg_result_t why;
  ClientConnector *cc = connector_for_agent(user_data, conn, path, sizeof path, &why);
  if (!cc) return why;
  cc->takeClientPeer(conn);
  IpcLogPeer(ClientInfoLog(conn), "enter processSOCMessage");
  // A missing session or payload is refused (and logged) by the intake.
  tav_session_t *session = cc->session();
  tav_reply_t reply;
  const tav_intake_t taken = tav_take_command(session, reinterpret_cast<const uint8_t *>(payload), length, &reply);
  // A command that cannot start, or a cancel with nothing to end, is answered at once.
  if (reply.length > 0) cc->replyTo(conn, reply.data, reply.length);
  // A job taken in, or one to cancel, is work at once for the agent thread, which may be
  // asleep until the next info cycle.
  if (taken == TAV_INTAKE_TAKEN || taken == TAV_INTAKE_CANCELLING) wake_agent();
  return AGENT_MSG_HANDLED;
}

int onConnectionStatus(void *user_data, char *payload, uint16_t length, client_info *conn) {
  IpcLogPeer(ClientInfoLog(conn), "enter onConnectionStatus");
  char path[TAV_PATH_SIZE];
  agent_msg_result_t why;
  ClientConnector *cc = connector_for_agent(user_data, conn, path, sizeof path, &why);
  if (!cc) return why;
  IpcLogPeer(ClientInfoLog(conn), "getPathByPid pid: %d, path: %s", conn->peer.pid, path);
  cc->takeClientPeer(conn);
  processConnectionStatus(payload, length, conn);
  return AGENT_MSG_HANDLED;
}

void processConnectionStatus(const char *status, uint16_t length, const client_info *conn) {
  IpcLogPeer(ClientInfoLog(conn), "processConnectionStatus");
  if (!status) return;
  if (status_is(status, length, STATUS_CONNECTED)) {
    IpcLogPeer(ClientInfoLog(conn), "client informs connect");
    set_sagent_connected(true);
  } else if (status_is(status, length, STATUS_DISCONNECTED)) {
    IpcLogPeer(ClientInfoLog(conn), "client informs disconnect");
    set_sagent_connected(false);
  }
}

// The device id names the device to whoever reads it, so it is given to the security
// agent only; a refused request is not answered at all. The requester is not recorded
// as the report target and the link state stays as it is.
int handleCtrlMessage(void *user_data, char *payload, uint16_t length, client_info *conn) {
  IpcLogPeer(ClientInfoLog(conn), "enter handleCtrlMessage");
  char path[TAV_PATH_SIZE];
  agent_msg_result_t why;
  const ClientConnector *cc = connector_for_agent(user_data, conn, path, sizeof path, &why);
  if (!cc) return why;
  if (!payload || length < REQ_DEVINFO_LEN || memcmp(payload, REQ_DEVINFO, REQ_DEVINFO_LEN) != 0)
    return AGENT_MSG_HANDLED;

  IpcLogPeer(ClientInfoLog(conn), "reply device info");
  char device_id[TAV_DEVICE_ID_SIZE] = {0};
  get_device_id(cc->settings(), device_id, sizeof device_id);
  IpcLogPeer(ClientInfoLog(conn), "send init control to client");
  ipc_message_t message = {0, nullptr};
  IpcMessageBuild(IPC_MSG_RESP_INFO, &message, device_id, static_cast<uint32_t>(strlen(device_id)));
  // Under the connection's own send lock: a report blocked on another connection does not
  // hold up this reply, and a report to this one never interleaves with it.
  const int result = ClientInfoSend(conn, &message) == IPC_OK ? 0 : 1;
  IpcLogPeer(ClientInfoLog(conn), "%s, send tav message result : %d", "sendCtrlMessage", result);
  free(message.data);
  return AGENT_MSG_HANDLED;
}

int handleQueryTicketRequest(void *, char *, uint16_t, client_info *) { return AGENT_MSG_HANDLED; }
