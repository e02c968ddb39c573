// The daemon's link to the security agent: the connector that owns the daemon's socket
// and sends reports, and the handlers of the agent's messages. The link state is in
// link_state.h.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "ipc_comm_task.h"
#include "ipc_mht.h"
#include "tav_core.h"

// The daemon's socket, below the reserved socket directory.
#define CLIENT_SOCKET_NAME "logd_client"
#define CLIENT_SOCKET_PATH "/dev/socket/logd_client"
#define CLIENT_SOCKET_MODE 0666

// The messages the daemon accepts, and the buffer each entry's name is copied into.
#define CONNECTOR_MESSAGE_COUNT 4
#define CONNECTOR_NAME_SIZE 32

// The only device-information request that is answered, and the status words.
#define REQ_DEVINFO "req_devinfo"
#define REQ_DEVINFO_LEN 11
#define STATUS_CONNECTED "connected"
#define STATUS_DISCONNECTED "disconnected"

class ClientConnector {
 public:
  // Serves socket_fd (a bound local stream socket, handed over; see listen_socket.h) whose
  // path is socket_path, for the security agent that settings name (SAGENT_PATH,
  // SAGENT_UID), with at most MAX_CONNECTIONS open and the device id's MANAGED_ID and
  // installation id; settings (not null) outlive the connector. Never fails outright:
  // without a socket, table or task the connector receives nothing and every send fails.
  ClientConnector(int socket_fd, const char *socket_path, const tav_settings_t *settings);
  virtual ~ClientConnector();
  ClientConnector(const ClientConnector &) = delete;
  ClientConnector &operator=(const ClientConnector &) = delete;

  // Sends one encoded report as a "soc_ul" frame to the recorded peer: 0 written, 1 not.
  // Called on the agent thread while the main thread runs the receive loop.
  int sendSOCMessage(const char *msg, unsigned long len);
  // Serves the socket on the calling thread until stopClientLoop; returns at once without a
  // task. The connector has no timed work of its own: the loop sleeps until a peer sends,
  // connects or closes, or a connection's time limit or a held-back log summary is due.
  void runClientLoop();
  // Makes a running receive loop return after its current pass (tests; the daemon's
  // loop runs for the life of the process).
  void stopClientLoop();

  // The report target: the connection conn, on which the agent has just identified
  // itself. Reports go to that connection and to no other, even one that later gets its
  // socket number and its peer's process id.
  void setClientPeer(const client_info *conn);
  // setClientPeer, one agent session at a time: an earlier target that is still open is
  // sent a session_end notice (SESSION_END_SUPERSEDED) and closed, with a line of evidence.
  // Main thread (the handlers).
  void takeClientPeer(const client_info *conn);
  // Sends one encoded report to conn itself (an answer to what it sent), under its own send
  // lock: 0 written, 1 not.
  int replyTo(client_info *conn, const uint8_t *msg, size_t len);
  // The target's socket and peer process id (-1, -1 for none), read as one pair.
  void getClientPeer(int *fd, int *pid) const;
  // The target's generation (client_info::generation); 0 for none.
  uint64_t clientConnection() const;
  // Called by the task for every connection it removes: the target's removal clears the
  // target and, unless "disconnected" came first, takes the link down.
  void connectionClosed(const client_info *conn);

  // The attestation session that commands go to: published once by the agent thread
  // (release), read by the command handler for every command (acquire). Null until the
  // session exists.
  void serveSession(tav_session_t *session) { attestation.store(session, std::memory_order_release); }
  tav_session_t *session() const { return attestation.load(std::memory_order_acquire); }

  // The settings the connector was made with.
  const tav_settings_t *settings() const { return agent_settings; }
  bool hasTask() const { return comm_task != nullptr; }
  // The communication task (tests look at its connections); null without one.
  ipc_comm_context_t *task() const { return comm_task; }

 private:
  bool fillMessageTable();
  // Resets the target to none if it is still the connection of this generation; false
  // when a handler has recorded another connection meanwhile.
  bool resetClientPeerIf(uint64_t generation);
  // Records conn as the target; returns the generation of the target it replaces (0 none).
  uint64_t exchangeClientPeer(const client_info *conn);

  int client_fd = -1;        // connection the agent last identified itself on; -1 none
  int client_pid = -1;       // that peer's process id; -1 none
  uint64_t client_conn = 0;  // that connection's generation, the one reports go to; 0 none
  ipc_mht_t *msg_table = nullptr;
  ipc_comm_context_t *comm_task = nullptr;
  const tav_settings_t *agent_settings;               // not owned
  std::atomic<tav_session_t *> attestation{nullptr};  // not owned

  mutable std::mutex peer_lock;  // guards client_fd, client_pid and client_conn, nothing else
  char *entry_names[CONNECTOR_MESSAGE_COUNT] = {};
};

// ---- Handlers of the agent's messages (main thread; user_data is the connector) ---------
// What a handler did with its message; each handler returns one of these as its int. The
// receive step does not act on it: every refusal is logged and told to the peer already.
typedef enum {
  AGENT_MSG_HANDLED = 0,   // acted on, or left alone as not one it answers
  AGENT_MSG_NO_CONNECTOR,  // no connector to act for
  AGENT_MSG_PEER_UNKNOWN,  // the sender's executable cannot be read
  AGENT_MSG_NOT_AGENT,     // the sender is not the configured security agent
  AGENT_MSG_COUNT
} agent_msg_result_t;
const char *agent_msg_result_str(agent_msg_result_t result);

int handleSOCMessage(void *user_data, char *payload, uint16_t length, client_info *conn);
int onConnectionStatus(void *user_data, char *payload, uint16_t length, client_info *conn);
int handleCtrlMessage(void *user_data, char *payload, uint16_t length, client_info *conn);
int handleQueryTicketRequest(void *user_data, char *payload, uint16_t length, client_info *conn);

// Applies a link status word: exactly "connected" or "disconnected", nothing after it. Its
// lines count against conn's peer (null: no limit).
void processConnectionStatus(const char *status, uint16_t length, const client_info *conn = nullptr);
