// The session loop of tavctl: frames are read without blocking under poll, so the
// timeout, the signals and the progress line are served while a frame is under way.
#include "tavctl_session.h"

#include <errno.h>
#include <pb_decode.h>
#include <pb_encode.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "common.h"
#include "ipc_message.h"
#include "tavctl_seal.h"

namespace {

// How often the loop wakes without input, to check the timeout and refresh the progress.
const int kPollSliceMs = 250;
// A command that shows no sign of its job this long after it was sent is sent again with
// the same identity; the wait doubles each time. The daemon drops a copy of a command
// whose job it already has as in processing, so a copy never starts a second job.
const double kFirstResendSec = 2.0;
const int kMaxResends = 4;
// While nothing arrives, the daemon is asked for the device information this often (at
// most half the timeout): only the configured agent gets an answer, so an answer shows
// that the daemon lives and serves this agent while a measure job (which reports only at
// its end) goes on.
const double kProbeSec = 30.0;
// Command identities from this value on are taken for times in milliseconds (2001 on).
const uint64_t kTimeIdentityMin = 1000000000000ull;
const size_t kDefaultColumns = 80;
const size_t kCommandBufSize = 64;
// The seal is sent in the daemon's step of the end report, right after it: when nothing
// more has come this long after the end report, it is not coming.
const double kSealWaitSec = 1.0;

volatile sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int sig) { g_stop_signal = sig; }

void install_stop_signals(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the wait in poll ends at once.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

double monotonic_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct session_t {
  const tavctl_options_t *opt;
  int fd;
  uint64_t cmd_id;
  tavctl_job_reports_t *job;  // or null
  bool done;
  // What is known of the daemon and of the job, for resends, probes and the timeout.
  double sent;              // when the command was last sent
  double last_input;        // when the last frame of any kind arrived
  bool any_input;           // a frame has arrived at all
  bool own_seen;            // a report of this command's job has arrived
  int resends;
  double next_resend;
  double next_probe;
  bool end_seen;            // with --key: the job's end report arrived; its seal follows
  double end_at;            // when
  bool devinfo_seen;        // devinfo --key: the device-information text arrived
  bool other_job;           // reports of another command's job are arriving
  uint64_t other_cmd;
  // Attest progress on the terminal.
  bool progress;
  bool progress_shown;
  uint32_t items;
  std::string path;
  double started;
};

// Every failure is one line on stderr.
void fail_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fail_line(const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  fputs("tavctl: ", stderr);
  vfprintf(stderr, fmt, args);
  fputc('\n', stderr);
  va_end(args);
}

void clear_progress(session_t *s) {
  if (!s->progress_shown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  s->progress_shown = false;
}

void show_progress(session_t *s) {
  if (!s->progress) return;
  struct winsize ws;
  const size_t columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : kDefaultColumns;
  const std::string line =
      tavctl_progress_line(s->items, s->path.c_str(), monotonic_seconds() - s->started, columns - 1);
  fprintf(stderr, "\r\033[K%s", line.c_str());
  fflush(stderr);
  s->progress_shown = true;
}

void print_out(session_t *s, const std::string &text) {
  clear_progress(s);
  fputs(text.c_str(), stdout);
  // Each report is visible as soon as it arrives, also through a pipe.
  fflush(stdout);
}

int connect_socket(const std::string &path, int *out) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    fail_line("socket path too long: %s", path.c_str());
    return TAVCTL_EXIT_NO_SOCKET;
  }
  memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fail_line("cannot create a local socket: %s", strerror(errno));
    return TAVCTL_EXIT_NO_SOCKET;
  }
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0) {
    const int error = errno;
    close(fd);
    fail_line("cannot connect to the daemon at %s: %s", path.c_str(), strerror(error));
    return TAVCTL_EXIT_NO_SOCKET;
  }
  *out = fd;
  return TAVCTL_EXIT_OK;
}

// Frames and writes one message with payload; 0 written.
int send_message(int fd, ipc_message_id_t id, const char *payload, uint32_t length) {
  ipc_message_t message = {0, nullptr};
  CreateZepMessage(id, &message, payload, length);
  errno = 0;
  const int result = message.data ? SendZepMessage(fd, &message) : 1;
  const int error = errno;
  free(message.data);
  if (result != 0) fail_line("cannot send to the daemon: %s", error ? strerror(error) : "message not built");
  return result;
}

bool is_end_of(const session_t *s, const Message &m) {
  if (s->opt->command == TAVCTL_ATTEST)
    return m.which_data == Message_ats_end_tag && m.data.ats_end.cmd == s->cmd_id;
  if (s->opt->command == TAVCTL_MEASURE)
    return m.which_data == Message_mes_end_tag && m.data.mes_end.cmd == s->cmd_id;
  return false;
}

// Keeps what a verdict needs of the job's reports.
void keep_report(tavctl_job_reports_t *job, const Message &m) {
  if (m.which_data == Message_ats_fil_tag && m.data.ats_fil.cmd == job->cmd_id) {
    const AtsFil &f = m.data.ats_fil;
    tavctl_report_item_t item = {std::string(f.path, strnlen(f.path, sizeof f.path)),
                                 std::string(f.attribute, strnlen(f.attribute, sizeof f.attribute)),
                                 std::string(f.sum, strnlen(f.sum, sizeof f.sum)),
                                 std::string(f.sum256, strnlen(f.sum256, sizeof f.sum256))};
    if (job->on_item)
      job->on_item(item, job->on_item_user);
    else
      job->items.push_back(std::move(item));
  } else if (m.which_data == Message_ats_end_tag && m.data.ats_end.cmd == job->cmd_id) {
    job->ended = true;
    job->total = m.data.ats_end.total;
    job->sum.assign(m.data.ats_end.sum, strnlen(m.data.ats_end.sum, sizeof m.data.ats_end.sum));
    job->sum256.assign(m.data.ats_end.sum256, strnlen(m.data.ats_end.sum256, sizeof m.data.ats_end.sum256));
  } else if (m.which_data == Message_mes_fil_tag && m.data.mes_fil.cmd == job->cmd_id) {
    job->measured = true;
    job->measure_sum.assign(m.data.mes_fil.sum, strnlen(m.data.mes_fil.sum, sizeof m.data.mes_fil.sum));
    job->measure_mac.assign(m.data.mes_fil.mac, strnlen(m.data.mes_fil.mac, sizeof m.data.mes_fil.mac));
    const MesFil &r = m.data.mes_fil;
    job->measure_sum256.assign(r.sum256, strnlen(r.sum256, sizeof r.sum256));
    job->measure_mac256.assign(r.mac256, strnlen(r.mac256, sizeof r.mac256));
  }
}

// The command identity a job report carries; false for reports of no job (dev_inf).
bool job_report_cmd(const Message &m, uint64_t *cmd, bool *end) {
  *end = false;
  switch (m.which_data) {
    case Message_ats_fil_tag:
      *cmd = m.data.ats_fil.cmd;
      return true;
    case Message_ats_end_tag:
      *cmd = m.data.ats_end.cmd;
      *end = true;
      return true;
    case Message_mes_fil_tag:
      *cmd = m.data.mes_fil.cmd;
      return true;
    case Message_mes_end_tag:
      *cmd = m.data.mes_end.cmd;
      *end = true;
      return true;
    default:
      return false;
  }
}

// "job N, started at YYYY-MM-DD HH:MM:SS UTC" when N is a time, else "job N".
std::string job_name(uint64_t cmd) {
  std::string name = "job " + std::to_string(cmd);
  if (cmd < kTimeIdentityMin) return name;
  const time_t seconds = static_cast<time_t>(cmd / 1000);
  struct tm tm;
  char when[32];
  if (gmtime_r(&seconds, &tm) && strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm) > 0)
    name += std::string(", started at ") + when;
  return name;
}

// A report of another command's job: the daemon is busy with it, and this command was
// dropped. It is named once, not printed as this command's. At its end this command is
// sent again, unless its own job shows itself first (it may have come in after the other
// job's end, before its end report was read here).
void other_job_report(session_t *s, uint64_t cmd, bool end) {
  if (!s->other_job || s->other_cmd != cmd) {
    clear_progress(s);
    fail_line("the daemon is busy with %s; this command (%llu) waits for its end", job_name(cmd).c_str(),
              static_cast<unsigned long long>(s->cmd_id));
    s->other_job = true;
    s->other_cmd = cmd;
  }
  if (!end) return;
  s->other_job = false;
  s->resends = 0;
  s->next_resend = monotonic_seconds() + kFirstResendSec;
}

void handle_report(session_t *s, const char *payload, uint16_t length) {
  Message message = Message_init_zero;
  pb_istream_t in = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(payload), length);
  if (!pb_decode(&in, Message_fields, &message)) {
    clear_progress(s);
    fail_line("undecodable report skipped: %s", PB_GET_ERROR(&in));
    return;
  }
  uint64_t cmd = 0;
  bool end = false;
  const bool job_report = job_report_cmd(message, &cmd, &end);
  const bool watch = s->opt->command == TAVCTL_WATCH;
  if (job_report && cmd != s->cmd_id && !watch && s->opt->command != TAVCTL_DEVINFO &&
      s->opt->command != TAVCTL_KEY) {
    other_job_report(s, cmd, end);
    return;
  }
  if (job_report && cmd == s->cmd_id) s->own_seen = true;
  if (message.which_data == Message_ats_fil_tag && message.data.ats_fil.cmd == s->cmd_id) {
    ++s->items;
    s->path = message.data.ats_fil.path;
  }
  if (s->job) keep_report(s->job, message);
  if (s->opt->command == TAVCTL_KEY) {
    // The key command prints the key of the first device report that names one.
    if (message.which_data == Message_dev_inf_tag && message.data.dev_inf.key[0]) {
      print_out(s, std::string(message.data.dev_inf.key) + "\n");
      s->done = true;
    }
    return;
  }
  if (!s->opt->summary) print_out(s, tavctl_format_report(message, s->opt->style, s->opt->standard_hex));
  tavctl_seal_check_t *seal = s->opt->seal;
  if (seal) tavctl_seal_take(seal, message, reinterpret_cast<const uint8_t *>(payload), length);
  if (is_end_of(s, message)) {
    s->end_seen = true;
    s->end_at = monotonic_seconds();
  }
  if (s->opt->command == TAVCTL_DEVINFO) s->end_seen = s->devinfo_seen && seal && seal->sealed;
  s->done = s->end_seen && (!seal || seal->sealed);
}

// One received frame body of n bytes (zero byte after it). Other messages than reports
// and device information are not for the agent and are passed over.
void handle_body(session_t *s, char *body, uint32_t n) {
  static const char kReportName[] = "soc_ul,";
  static const char kDevInfoName[] = "resp_info,";
  const bool report = starts_with(body, kReportName) != nullptr;
  const bool devinfo = !report && starts_with(body, kDevInfoName) != nullptr;
  if (!report && !devinfo) return;
  uint16_t length = 0;
  const char *payload = ParsePayload(body, static_cast<uint16_t>(n), &length);
  if (!payload) {
    clear_progress(s);
    fail_line("malformed %s message skipped", report ? "soc_ul" : "resp_info");
    return;
  }
  if (report) {
    handle_report(s, payload, length);
  } else if (s->opt->command == TAVCTL_DEVINFO && !s->devinfo_seen) {
    print_out(s, tavctl_format_device_info(payload, length, s->opt->style));
    // With --key the device's signed info cycle is awaited too.
    s->devinfo_seen = true;
    s->done = !s->opt->seal || s->opt->seal->sealed;
  }
  // Otherwise the answer to a probe: the daemon serves this agent.
}

int start_command(session_t *s);

double probe_interval(const session_t *s) {
  const double half = static_cast<double>(s->opt->timeout_sec) / 2;
  return half < kProbeSec ? half : kProbeSec;
}

// The timeout's line says what is known: no answer at all (the daemon does not serve this
// agent), or an answer that stopped while the job was pending or running.
void report_timeout(const session_t *s) {
  const long limit = s->opt->timeout_sec;
  if (!s->any_input) {
    fail_line("no answer from the daemon for %ld s (refused, or not run as the configured security agent?)",
              limit);
  } else if (s->other_job) {
    fail_line("the daemon stopped answering for %ld s while busy with %s; this command (%llu) was not run",
              limit, job_name(s->other_cmd).c_str(), static_cast<unsigned long long>(s->cmd_id));
  } else {
    fail_line("the daemon stopped answering for %ld s; %s had %s", limit, job_name(s->cmd_id).c_str(),
              s->own_seen ? "sent reports, but not its end" : "sent no report yet");
  }
}

// While no sign of this command's job has come, the command is sent again (a copy of a
// lost frame); while nothing at all arrives, the daemon is asked whether it serves. 0, or
// the status of a failed send.
int keep_alive(session_t *s) {
  const double now = monotonic_seconds();
  if (!s->own_seen && !s->other_job && s->resends < kMaxResends && now >= s->next_resend) {
    ++s->resends;
    s->next_resend = now + kFirstResendSec * static_cast<double>(1 << s->resends);
    if (start_command(s) != 0) return 1;
  }
  if (s->opt->command != TAVCTL_DEVINFO && now >= s->next_probe) {
    static const char kReqDevinfo[] = "req_devinfo";
    s->next_probe = now + probe_interval(s);
    if (send_message(s->fd, IPC_MSG_REQ_INFO, kReqDevinfo, sizeof kReqDevinfo - 1) != 0) return 1;
  }
  return 0;
}

// Reads and handles frames until the command is done; returns the exit status.
int session_loop(session_t *s) {
  const bool watch = s->opt->command == TAVCTL_WATCH;
  ipc_frame_t frame;
  ipc_frame_init(&frame);
  int status = TAVCTL_EXIT_OK;
  while (!s->done) {
    if (g_stop_signal) {
      clear_progress(s);
      if (!watch) {
        fail_line("interrupted by signal %s", g_stop_signal == SIGINT ? "SIGINT" : "SIGTERM");
        status = TAVCTL_EXIT_INTERRUPTED;
      }
      break;
    }
    if (!watch && monotonic_seconds() - s->last_input >= static_cast<double>(s->opt->timeout_sec)) {
      clear_progress(s);
      report_timeout(s);
      status = TAVCTL_EXIT_TIMEOUT;
      break;
    }
    if (!watch && keep_alive(s) != 0) {
      status = TAVCTL_EXIT_FAILED;
      break;
    }
    struct pollfd p = {s->fd, POLLIN, 0};
    const int ready = poll(&p, 1, kPollSliceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      clear_progress(s);
      fail_line("waiting for the daemon failed: %s", strerror(errno));
      status = TAVCTL_EXIT_FAILED;
      break;
    }
    if (ready == 0) {
      show_progress(s);
      if (s->end_seen && monotonic_seconds() - s->end_at >= kSealWaitSec) break;
      continue;
    }
    const int rc = ipc_frame_read(s->fd, &frame, IPC_READ_NOWAIT);
    if (rc == IPC_READ_PENDING) continue;
    if (rc == IPC_READ_CLOSED) {
      clear_progress(s);
      fail_line("the daemon closed the connection%s", watch ? "" : " before the end");
      status = TAVCTL_EXIT_CLOSED;
      break;
    }
    if (rc != IPC_READ_OK) {
      clear_progress(s);
      fail_line("unreadable frame from the daemon");
      status = TAVCTL_EXIT_FAILED;
      break;
    }
    const uint32_t n = frame.payload_len;
    uint8_t *body = ipc_frame_take(&frame);
    if (body) handle_body(s, reinterpret_cast<char *>(body), n);
    free(body);
    s->last_input = monotonic_seconds();
    s->any_input = true;
    s->next_probe = s->last_input + probe_interval(s);
    show_progress(s);
  }
  ipc_frame_release(&frame);
  clear_progress(s);
  return status;
}

// The messages that start the command: the device-information request, or the link
// status and (for a job) the command itself.
int start_command(session_t *s) {
  s->sent = monotonic_seconds();
  if (s->resends == 0) s->next_resend = s->sent + kFirstResendSec;
  static const char kConnected[] = "connected";
  static const char kReqDevinfo[] = "req_devinfo";
  if (s->opt->command == TAVCTL_DEVINFO) {
    if (s->opt->seal && send_message(s->fd, IPC_MSG_CLIENT_CONN_STATUS, kConnected, sizeof kConnected - 1) != 0)
      return 1;
    return send_message(s->fd, IPC_MSG_REQ_INFO, kReqDevinfo, sizeof kReqDevinfo - 1);
  }
  if (send_message(s->fd, IPC_MSG_CLIENT_CONN_STATUS, kConnected, sizeof kConnected - 1) != 0) return 1;
  if (s->opt->command == TAVCTL_WATCH || s->opt->command == TAVCTL_KEY) return 0;
  const pb_size_t member = s->opt->command == TAVCTL_ATTEST ? Message_ats_cmd_tag : Message_mes_cmd_tag;
  const std::string command =
      tavctl_encode_command(member, s->cmd_id, s->opt->seal ? s->opt->seal->challenge : std::string());
  if (command.empty()) {
    fail_line("cannot encode the command");
    return 1;
  }
  return send_message(s->fd, IPC_MSG_SOC_DL, command.data(), static_cast<uint32_t>(command.size()));
}

}  // namespace

uint64_t tavctl_command_id(const tavctl_options_t *opt) { return opt->cmd_given ? opt->cmd_id : current_time_ms(); }

std::string tavctl_encode_command(pb_size_t member, uint64_t cmd_id, const std::string &challenge) {
  Message message = Message_init_zero;
  message.domain = 1;
  message.code = member == Message_ats_cmd_tag ? 1 : 2;
  message.time_ms = cmd_id;
  message.which_data = member;  // the member's type stays 0
  const size_t n = challenge.size() < TAV_CHALLENGE_MAX_SIZE ? challenge.size() : TAV_CHALLENGE_MAX_SIZE;
  const bool attest = member == Message_ats_cmd_tag;
  (attest ? message.data.ats_cmd.challenge.size : message.data.mes_cmd.challenge.size) = static_cast<pb_size_t>(n);
  if (n) memcpy(attest ? message.data.ats_cmd.challenge.bytes : message.data.mes_cmd.challenge.bytes, challenge.data(), n);
  uint8_t buf[kCommandBufSize];
  pb_ostream_t out = pb_ostream_from_buffer(buf, sizeof buf);
  if (!pb_encode(&out, Message_fields, &message)) return std::string();
  return std::string(reinterpret_cast<char *>(buf), out.bytes_written);
}

int tavctl_run(const tavctl_options_t *opt) { return tavctl_run_job(opt, tavctl_command_id(opt), nullptr); }

int tavctl_run_job(const tavctl_options_t *opt, uint64_t cmd_id, tavctl_job_reports_t *job) {
  session_t s;
  s.opt = opt;
  s.fd = -1;
  s.cmd_id = cmd_id;
  s.job = job;
  if (job) {
    const auto on_item = job->on_item;  // the item sink stays
    void *const on_item_user = job->on_item_user;
    *job = tavctl_job_reports_t();
    job->cmd_id = cmd_id;
    job->on_item = on_item;
    job->on_item_user = on_item_user;
  }
  s.done = false;
  s.progress = opt->command == TAVCTL_ATTEST && isatty(STDERR_FILENO);
  s.progress_shown = false;
  s.items = 0;
  s.started = monotonic_seconds();
  s.sent = s.last_input = s.started;
  s.any_input = false;
  s.own_seen = false;
  s.resends = 0;
  s.next_resend = s.started + kFirstResendSec;
  s.next_probe = s.started + probe_interval(&s);
  s.other_job = false;
  s.other_cmd = 0;
  s.end_seen = false;
  s.end_at = 0;
  s.devinfo_seen = false;
  if (opt->seal) tavctl_seal_begin(opt->seal, opt->command == TAVCTL_ATTEST ? 1 : opt->command == TAVCTL_MEASURE ? 2 : 0, cmd_id);

  install_stop_signals();
  const int connected = connect_socket(opt->socket_path, &s.fd);
  if (connected != TAVCTL_EXIT_OK) return connected;
  int status = start_command(&s) == 0 ? session_loop(&s) : TAVCTL_EXIT_FAILED;
  close(s.fd);
  return status;
}
