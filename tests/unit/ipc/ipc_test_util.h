// Small helpers for the transport's tests: socket pairs and a handler that records what
// it was called with (frames: frames.h).
#pragma once

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc_mht.h"
#include "eventually.h"
#include "frames.h"
#include "log_capture.h"

// A connected local socket pair (a stream unless type says otherwise), closed at the end
// of the scope.
struct SocketPair {
  int fd[2] = {-1, -1};
  explicit SocketPair(int type = SOCK_STREAM) {
    if (socketpair(AF_UNIX, type, 0, fd) != 0) fd[0] = fd[1] = -1;
  }
  ~SocketPair() {
    close_end(0);
    close_end(1);
  }
  void close_end(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
  int writer() const { return fd[0]; }
  int reader() const { return fd[1]; }
  // The writer's buffer at its smallest, so that a large frame waits for the reader.
  void shrink_send_buffer() const {
    int small = 4096;
    setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
};

inline std::string bytes(const char *text, size_t n) { return std::string(text, n); }

inline bool eventually_logged(const LogCapture &log, const std::string &message) {
  return eventually([&] { return log.has(message); });
}

// One handler call.
struct HandlerCall {
  std::string entry;       // the name of the entry whose handler was called
  bool has_payload;        // the payload pointer was not null
  std::string payload;     // length bytes at the payload pointer
  int fd;
  int pid;         // who connected
  int sender_pid;  // who sent the frame (-1 unknown or several)
};

// Records every call of its handler; safe to read from another thread.
class CallRecorder {
 public:
  struct Tag {
    CallRecorder *recorder;
    const char *entry;
  };

  static int handler(void *user_data, char *payload, uint16_t length, client_info *conn) {
    Tag *tag = static_cast<Tag *>(user_data);
    HandlerCall call{tag->entry,
                     payload != nullptr,
                     payload ? std::string(payload, length) : std::string(),
                     conn ? conn->fd : -1,
                     conn ? conn->peer.pid : -1,
                     conn ? conn->frame.sender_pid : -1};
    std::lock_guard<std::mutex> lock(tag->recorder->mutex_);
    tag->recorder->calls_.push_back(call);
    tag->recorder->cv_.notify_all();
    return 0;
  }

  std::vector<HandlerCall> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HandlerCall> calls_;
};

// A message table whose entries all record into one recorder.
class RecordingTable {
 public:
  struct Entry {
    const char *name;
    int type;
  };
  explicit RecordingTable(std::vector<Entry> entries) : entries_(std::move(entries)) {
    table_ = IpcMessageTableInit(static_cast<int>(entries_.size()));
    tags_.resize(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) {
      tags_[i] = {&recorder_, entries_[i].name};
      table_->entries[i] = {entries_[i].name, entries_[i].type, &CallRecorder::handler, &tags_[i]};
    }
  }
  ~RecordingTable() { IpcMessageTableDestroy(table_); }
  RecordingTable(const RecordingTable &) = delete;
  RecordingTable &operator=(const RecordingTable &) = delete;

  ipc_mht_t *table() { return table_; }
  CallRecorder &recorder() { return recorder_; }

 private:
  std::vector<Entry> entries_;
  std::vector<CallRecorder::Tag> tags_;
  CallRecorder recorder_;
  ipc_mht_t *table_ = nullptr;
};

// The four messages the daemon accepts, all with payload.
inline std::vector<RecordingTable::Entry> daemon_entries() {
  return {{"soc_dl", IPC_MSG_TYPE_PAYLOAD},
          {"client_conn_status", IPC_MSG_TYPE_PAYLOAD},
          {"req_info", IPC_MSG_TYPE_PAYLOAD},
          {"req_query_ticket", IPC_MSG_TYPE_PAYLOAD}};
}
