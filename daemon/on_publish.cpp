// The bridge from the attestation core's publisher to the connector, and the one place
// where the connector is destroyed, so that no report can reach a destroyed connector.
#include "common.h"
#include "client_connector.h"
#include "tav_daemon.h"

#include <mutex>

namespace {

// Held around every send through g_client_connector and around its destruction. It is
// taken before any lock the send takes, and never while one of them is held.
std::mutex g_connector_use_mutex;

}  // namespace

ClientConnector *g_client_connector = nullptr;

int on_publish(const char *, const uint8_t *data, unsigned long length, void *) {
  int result = 1;
  {
    std::lock_guard<std::mutex> lock(g_connector_use_mutex);
    if (g_client_connector) result = g_client_connector->sendSOCMessage(reinterpret_cast<const char *>(data), length);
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

void release_client_connector(void) {
  std::lock_guard<std::mutex> lock(g_connector_use_mutex);
  delete g_client_connector;
  g_client_connector = nullptr;
}
