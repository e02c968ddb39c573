// The bridge from the attestation core's publisher to the connector, and the one place
// where the connector is destroyed, so that no report can reach a destroyed connector.
#include "common.h"
#include "client_connector.h"
#include "tav_daemon.h"

#include <mutex>

int on_publish(const char *, const uint8_t *data, unsigned long length, void *user_data) {
  publish_bridge_t *bridge = static_cast<publish_bridge_t *>(user_data);
  int result = 1;
  if (bridge) {
    std::lock_guard<std::mutex> lock(bridge->use);
    if (bridge->connector) result = bridge->connector->sendSOCMessage(reinterpret_cast<const char *>(data), length);
  }
  // A sent report writes no line of its own: the core has logged what it holds (an attest
  // item in one line), and a line per send would triple a job's log. A report that did not
  // go out is logged.
  if (result != 0) {
    tav_log_at(TAV_LOG_WARNING, "on_publish report error");
    return -1;
  }
  return 0;
}

void release_client_connector(publish_bridge_t *bridge) {
  std::lock_guard<std::mutex> lock(bridge->use);
  delete bridge->connector;
  bridge->connector = nullptr;
}
