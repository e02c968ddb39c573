// The daemon's answers to the security agent's four messages. Every handler runs on the
// main thread inside the receive loop; only a peer whose executable is the configured
// security agent may deliver commands, change the link state or read the device id.
#include <stdlib.h>
#include <string.h>

#include "client_connector.h"
#include "common.h"
#include "ipc_message.h"

namespace {

// 0 when the peer process runs the security agent's executable; its path is left in
// path. Otherwise the refusal is logged and the result is 1.
int identify_peer(int pid, char *path, int32_t size) {
  if (!getPathByPid(pid, path, size)) {
    tav_log_to_file("getPathByPid error.");
    return 1;
  }
  if (!g_sagent_path || strcmp(path, g_sagent_path) != 0) {
    tav_log_to_file("peer %d is not the security agent: %s", pid, path);
    return 1;
  }
  return 0;
}

// The connector when the message comes from the security agent, whose executable path is
// left in path; null, with the reason logged, otherwise.
ClientConnector *connector_for_agent(void *user_data, int pid, char *path, int32_t size) {
  if (!user_data) {
    tav_log_to_file("cc null");
    return nullptr;
  }
  if (identify_peer(pid, path, size) != 0) return nullptr;
  return static_cast<ClientConnector *>(user_data);
}

// The status text equals word, compared up to and including its terminating zero. The
// byte after the payload is always there (the frame's terminator or the reader's zero),
// so at most length + 1 bytes are looked at.
bool status_is(const char *status, uint16_t length, const char *word) {
  return strncmp(status, word, static_cast<size_t>(length) + 1) == 0;
}

}  // namespace

int handleSOCMessage(void *user_data, char *payload, uint16_t length, int fd, int pid) {
  tav_log_to_file("enter handleSocMessage");
  char path[TAV_PATH_SIZE];
  ClientConnector *cc = connector_for_agent(user_data, pid, path, sizeof path);
  if (!cc) return 1;
  cc->setClientPeer(fd, pid);
  tav_log_to_file("enter processSOCMessage");
  // A missing session or payload is refused (and logged) by the intake.
  tav_on_message(g_tav_session.load(std::memory_order_acquire), reinterpret_cast<const uint8_t *>(payload), length);
  return 0;
}

int onConnectionStatus(void *user_data, char *payload, uint16_t length, int fd, int pid) {
  tav_log_to_file("enter onConnectionStatus");
  char path[TAV_PATH_SIZE];
  ClientConnector *cc = connector_for_agent(user_data, pid, path, sizeof path);
  if (!cc) return 1;
  tav_log_to_file("getPathByPid pid: %d, path: %s", pid, path);
  cc->setClientPeer(fd, pid);
  processConnectionStatus(payload, length);
  return 0;
}

void processConnectionStatus(const char *status, uint16_t length) {
  tav_log_to_file("processConnectionStatus");
  if (!status) return;
  if (status_is(status, length, STATUS_CONNECTED)) {
    tav_log_to_file("client informs connect");
    set_sagent_connected(true);
    set_reconnected_work_done(false);
  } else if (status_is(status, length, STATUS_DISCONNECTED)) {
    tav_log_to_file("client informs disconnect");
    set_sagent_connected(false);
  }
}

// The device id names the device to whoever reads it, so it is given to the security
// agent only; a refused request is not answered at all. The requester is not recorded
// as the report target and the link state stays as it is.
int handleCtrlMessage(void *user_data, char *payload, uint16_t length, int fd, int pid) {
  tav_log_to_file("enter handleCtrlMessage");
  char path[TAV_PATH_SIZE];
  if (!connector_for_agent(user_data, pid, path, sizeof path)) return 1;
  if (!payload || length < REQ_DEVINFO_LEN || memcmp(payload, REQ_DEVINFO, REQ_DEVINFO_LEN) != 0) return 0;

  tav_log_to_file("reply device info");
  char device_id[TAV_DEVICE_ID_SIZE] = {0};
  get_device_id(device_id, sizeof device_id);
  tav_log_to_file("send init control to client");
  ipc_message_t message = {0, nullptr};
  CreateZepMessage(IPC_MSG_RESP_INFO, &message, device_id, static_cast<uint32_t>(strlen(device_id)));
  const int result = SendZepMessage(fd, &message);
  tav_log_to_file("%s, send tav message result : %d", "sendCtrlMessage", result);
  free(message.data);
  return 0;
}

int handleQueryTicketRequest(void *, char *, uint16_t, int, int) { return 0; }
