// The connector object: obtains the daemon's socket, registers the agent's four messages,
// serves them through a communication task and sends reports to the recorded peer.
#include "client_connector.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"
#include "ipc_message.h"
#include "link_state.h"

namespace {

struct connector_entry_t {
  const char *name;
  ipc_message_handler_t handler;
};

// The messages the security agent may send, in the order their names are tried.
const connector_entry_t kConnectorEntries[CONNECTOR_MESSAGE_COUNT] = {
    {"soc_dl", handleSOCMessage},
    {"client_conn_status", onConnectionStatus},
    {"req_info", handleCtrlMessage},
    {"req_query_ticket", handleQueryTicketRequest},
};

// The longest wait of one pass of the receive loop, were the loop not told when the
// connector next has work; it is told (no_timed_work), so it sleeps until a socket or a
// connection's time limit needs it.
#define CONNECTOR_WAIT_SEC 0
#define CONNECTOR_WAIT_USEC 1000

// The connector has nothing to do at a time of its own: what it does, it does for a message
// or for a report, and the agent thread keeps the info cycle's time.
long no_timed_work(void) { return -1; }

void connection_closed(void *user_data, const client_info *conn) {
  static_cast<ClientConnector *>(user_data)->connectionClosed(conn);
}

}  // namespace

ClientConnector::ClientConnector(int socket_fd, const char *socket_path, const tav_settings_t *settings)
    : agent_settings(settings) {
  if (settings->sagent_uid == TAV_SAGENT_ANY_UID)
    tav_log_at(TAV_LOG_NOTICE, "serving the security agent %s of any uid", settings->sagent_path);
  else
    tav_log_at(TAV_LOG_NOTICE, "serving the security agent %s as uid %lld", settings->sagent_path,
               static_cast<long long>(settings->sagent_uid));
  tav_log_to_file("Get client socket %d.", socket_fd);
  if (socket_fd < 0) {
    tav_log_at(TAV_LOG_ERROR, "Get client socket error.");
    return;
  }
  // Every local process may connect; which peer counts as the agent is decided per
  // frame, by the process that sent it and the file that process runs.
  if (chmod(socket_path, CLIENT_SOCKET_MODE) != 0) tav_log_to_file("chmod %s error.", socket_path);

  msg_table = IpcMessageTableInit(CONNECTOR_MESSAGE_COUNT);
  if (!msg_table || !fillMessageTable()) {
    tav_log_at(TAV_LOG_ERROR, "IpcMessageTableInit, out of mem.");
    // The socket was handed to us; without a task nothing else would close it.
    close(socket_fd);
    return;
  }
  comm_task = IpcCommTaskInit(CLIENT_SOCKET_NAME, IPC_COMM_TASK_SERVER, socket_fd, msg_table);
  if (!comm_task) {
    tav_log_at(TAV_LOG_ERROR, "IpcCommTaskInit, out of mem.");
    close(socket_fd);
    return;
  }
  IpcCommTaskSetMaxClients(comm_task,
                           settings->max_connections > 0 ? settings->max_connections : IPC_DEFAULT_MAX_CONNECTIONS);
  IpcCommTaskSetOnClosed(comm_task, connection_closed, this);
  IpcCommTaskSetTickDue(comm_task, no_timed_work);
}

bool ClientConnector::fillMessageTable() {
  for (int i = 0; i < CONNECTOR_MESSAGE_COUNT; ++i) {
    entry_names[i] = static_cast<char *>(calloc(1, CONNECTOR_NAME_SIZE));
    if (!entry_names[i]) return false;
    snprintf(entry_names[i], CONNECTOR_NAME_SIZE, "%s", kConnectorEntries[i].name);
    msg_table->entries[i] = {entry_names[i], IPC_MSG_TYPE_PAYLOAD, kConnectorEntries[i].handler, this};
  }
  return true;
}

ClientConnector::~ClientConnector() {
  IpcCommTaskDestroy(comm_task);
  comm_task = nullptr;
  IpcMessageTableDestroy(msg_table);
  msg_table = nullptr;
  for (char *&name : entry_names) {
    free(name);
    name = nullptr;
  }
}

uint64_t ClientConnector::exchangeClientPeer(const client_info *conn) {
  std::lock_guard<std::mutex> lock(peer_lock);
  const uint64_t previous = client_conn;
  client_fd = conn->fd;
  client_pid = conn->peer.pid;
  client_conn = conn->generation;
  return previous;
}

void ClientConnector::setClientPeer(const client_info *conn) { exchangeClientPeer(conn); }

void ClientConnector::takeClientPeer(const client_info *conn) {
  const uint64_t previous = exchangeClientPeer(conn);
  if (previous == 0 || previous == conn->generation) return;
  tav_reply_t notice;
  tav_session_end_notice(SESSION_END_SUPERSEDED, &notice);
  ipc_message_t message = {0, nullptr};
  IpcMessageBuild(IPC_MSG_SOC_UL, &message, reinterpret_cast<const char *>(notice.data),
                   static_cast<uint32_t>(notice.length));
  // A job under way goes on, reported to the new connection.
  if (IpcCommTaskEndConnection(comm_task, previous, &message))
    tav_log_at(TAV_LOG_NOTICE, "the security agent's session on connection %llu is replaced by connection %llu "
               "(socket %d, pid %d); the old one is closed", static_cast<unsigned long long>(previous),
               static_cast<unsigned long long>(conn->generation), conn->fd, conn->peer.pid);
  free(message.data);
}

int ClientConnector::replyTo(client_info *conn, const uint8_t *msg, size_t len) {
  ipc_message_t message = {0, nullptr};
  IpcMessageBuild(IPC_MSG_SOC_UL, &message, reinterpret_cast<const char *>(msg), static_cast<uint32_t>(len));
  const int result = message.data && ClientInfoSend(conn, &message) == IPC_OK ? 0 : 1;
  free(message.data);
  return result;
}

void ClientConnector::getClientPeer(int *fd, int *pid) const {
  std::lock_guard<std::mutex> lock(peer_lock);
  *fd = client_fd;
  *pid = client_pid;
}

uint64_t ClientConnector::clientConnection() const {
  std::lock_guard<std::mutex> lock(peer_lock);
  return client_conn;
}

bool ClientConnector::resetClientPeerIf(uint64_t generation) {
  std::lock_guard<std::mutex> lock(peer_lock);
  if (client_conn != generation) return false;
  client_fd = -1;
  client_pid = -1;
  client_conn = 0;
  return true;
}

void ClientConnector::connectionClosed(const client_info *conn) {
  if (!conn || conn->generation == 0 || !resetClientPeerIf(conn->generation)) return;
  // The agent went away without saying so (it died, or closed mid-job): until it
  // identifies itself again nothing is reported, and a running job waits.
  tav_log_at(TAV_LOG_NOTICE, "the security agent's connection (socket %d, pid %d) closed", conn->fd, conn->peer.pid);
  if (sagent_connected()) set_sagent_connected(false);
}

int ClientConnector::sendSOCMessage(const char *msg, unsigned long len) {
  if (!msg) {
    tav_log_to_file("%s, msg is nullptr", "sendSOCMessage");
    return 1;
  }
  const uint64_t target = clientConnection();
  // A count beyond 32 bits is kept too large to frame rather than cut to a wrong one.
  const uint32_t count = len > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(len);
  ipc_message_t message = {0, nullptr};
  IpcMessageBuild(IPC_MSG_SOC_UL, &message, msg, count);
  // The target is checked and written to in one step; a connector without task fails the
  // check too.
  const ipc_err_t sent = IpcCommTaskSendToConnection(comm_task, target, &message);
  free(message.data);
  if (sent == IPC_ERR_NO_PEER) {
    tav_log_at(TAV_LOG_NOTICE, "CheckClientSocket failed, set disconnected.");
    // A handler may have recorded a new peer since the pair was read; that peer and the
    // link state it brought are left alone.
    if (resetClientPeerIf(target)) set_sagent_connected(false);
    tav_log_to_file("%s, get socket error, fd = %d", "sendSOCMessage", -1);
    return 1;
  }
  // Only a frame that was not written is logged here (after the lines of the write
  // itself); a sent report is on record as the core logged it.
  const int result = sent == IPC_OK ? 0 : 1;
  if (result != 0) tav_log_to_file("%s, send tav message result : %d", "sendSOCMessage", result);
  return result;
}

void ClientConnector::runClientLoop() {
  if (comm_task) IpcCommTaskLoop(comm_task, nullptr, CONNECTOR_WAIT_SEC, CONNECTOR_WAIT_USEC, 0, 0);
}

void ClientConnector::stopClientLoop() {
  if (comm_task) IpcCommTaskStop(comm_task);
}
