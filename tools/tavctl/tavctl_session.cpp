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
#include "tavctl_progress.h"
#include "tavctl_seal.h"

namespace {

// How often the loop wakes without input, to check the timeout and refresh the progress.
const int kPollSliceMs = 250;
// A command that shows no sign of its job this long after it was sent is sent again with
// the same identity; the wait doubles each time. The daemon drops a copy of a command
// whose job it already has as in processing, and answers with that job's state, so a copy
// never starts a second job.
const double kFirstResendSec = 2.0;
const int kMaxResends = 4;
// While a job runs, the daemon is asked this often (at most half the timeout) which job
// it has and how far it is: an answer that names this command's job shows that the job
// lives while a measure (which reports only at its end) goes on. On a terminal a measure
// asks every second, for its progress line.
const double kProbeSec = 30.0;
const double kProgressProbeSec = 1.0;
// How long an interrupted job waits for the daemon to confirm its cancel.
const double kCancelWaitSec = 2.0;
// The seal is sent in the daemon's step of the end report, right after it: when nothing
// more has come this long after the end report, it is not coming.
const double kSealWaitSec = 1.0;
// Command identities from this value on are taken for times in milliseconds (2001 on).
const uint64_t kTimeIdentityMin = 1000000000000ull;
const size_t kDefaultColumns = 80;
const size_t kCommandBufSize = 64;

// The handler may interrupt any statement, so it stores the signal number in this flag and leaves
// all output to session_loop.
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

// Monotonic time, so setting the system clock cannot end a wait early or stretch the timeout.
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
  bool job_command;           // attest or measure
  bool done;
  int status;                 // the exit status, once done
  // What is known of the daemon and of the job, for resends, probes and the timeout.
  double sent;              // when the command was last sent
  double last_input;        // when the last frame of any kind arrived
  double last_sign;         // when the job last showed it lives (its reports, its state)
  bool any_input;           // a frame has arrived at all
  bool own_seen;            // this command's job is known to exist
  bool own_reported;        // a report of this command's job has arrived
  int resends;
  double next_resend;
  double next_probe;
  // The job's items as they arrived, to check them against its end report.
  uint32_t items;
  // A signed run numbers its reports (seq 1, 2, ...): the job's that came out of that order.
  uint32_t next_seq;
  uint32_t out_of_order;
  bool measured;                         // the measure's result arrived
  uint32_t daemon_done;                  // items done as the daemon last said
  bool end_seen;            // the job's end report arrived; with --key its seal follows
  double end_at;            // when
  bool devinfo_seen;        // devinfo --key: the device-information text arrived
  // The progress line on the terminal.
  bool progress;
  bool progress_shown;
  std::string path;
  double started;
  uint32_t total;       // the items to expect; 0 unknown
  double expected_s;    // the recorded duration of the last job of this kind; 0 unknown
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

// Returns to the first column and erases to the end of the line. It does nothing when no progress
// line stands, so it can be called before any output.
void clear_progress(session_t *s) {
  if (!s->progress_shown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  s->progress_shown = false;
}

const char *kind_word(const session_t *s) { return s->opt->command == TAVCTL_MEASURE ? "measure" : "attest"; }

void show_progress(session_t *s) {
  if (!s->progress) return;
  struct winsize ws;
  const size_t columns = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : kDefaultColumns;
  const bool measure = s->opt->command == TAVCTL_MEASURE;
  const tavctl_progress_t p = {kind_word(s), measure ? s->daemon_done : s->items, s->total,
                               monotonic_seconds() - s->started, s->expected_s};
  const std::string line = tavctl_progress_line(tavctl_progress_head(&p), s->path.c_str(), columns - 1);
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
  // The comparison keeps room for the terminating zero that memset left: with the 108 bytes of
  // sun_path on Linux, 107 characters pass and 108 are refused.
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

// A send found the connection reset or closed by the daemon: nothing printed yet.
const int kSendReset = 2;

// Frames and writes one message with payload; 0 written, kSendReset, or 1 with the
// failure printed. tavctl's one thread is its socket's only writer: no send lock.
int send_message(int fd, ipc_message_id_t id, const char *payload, uint32_t length) {
  ipc_message_t message = {0, nullptr};
  IpcMessageBuild(id, &message, payload, length);
  errno = 0;
  const ipc_err_t result = message.data ? IpcMessageSend(fd, &message, nullptr) : IPC_ERR_ARGUMENT;
  const int error = errno;
  free(message.data);
  if (result == IPC_OK) return 0;
  if (error == EPIPE || error == ECONNRESET) return kSendReset;
  fail_line("cannot send to the daemon: %s", error ? strerror(error) : "message not built");
  return 1;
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

// "YYYY-MM-DD HH:MM:SS UTC" of a wall-clock time in milliseconds.
std::string utc_text(uint64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm tm;
  char when[32];
  if (!gmtime_r(&seconds, &tm) || strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return "?";
  return when;
}

// Ends the session with status, after the line that says why (none for a success).
void finish(session_t *s, int status) {
  s->done = true;
  s->status = status;
}

// The job's end has come with status: the session ends, with --key once the seal has come
// too (or after kSealWaitSec).
void job_ended(session_t *s, int status) {
  s->status = status;
  s->end_seen = true;
  s->end_at = monotonic_seconds();
  s->done = !s->opt->seal || s->opt->seal->sealed;
}

// The job's end report: the job succeeds only when every item it counts arrived (in a
// signed run: in its order, by the reports' numbers); a measure, when its result arrived.
void check_complete(session_t *s, const Message &end) {
  const std::string job = job_name(s->cmd_id);
  if (end.which_data == Message_mes_end_tag) {
    if (!s->measured) {
      fail_line("%s ended, but its result did not arrive here", job.c_str());
      job_ended(s, TAVCTL_EXIT_INCOMPLETE);
      return;
    }
    tavctl_last_job_write("measure", s->daemon_done, monotonic_seconds() - s->started);
    job_ended(s, TAVCTL_EXIT_OK);
    return;
  }
  const uint32_t total = end.data.ats_end.total;
  if (s->items == total && s->out_of_order == 0) {
    tavctl_last_job_write("attest", total, monotonic_seconds() - s->started);
    job_ended(s, TAVCTL_EXIT_OK);
    return;
  }
  if (s->items < total)
    fail_line("%s ended with %u items, but only %u of them arrived here: %u are lacking", job.c_str(), total,
              s->items, total - s->items);
  else if (s->items > total)
    fail_line("%s ended with %u items, but %u arrived here", job.c_str(), total, s->items);
  else
    fail_line("%s ended with its %u items, but %u of its reports arrived out of their order", job.c_str(), total,
              s->out_of_order);
  job_ended(s, TAVCTL_EXIT_INCOMPLETE);
}

// A report of this command's job, another report that is no job's (device information, a
// seal), or any report for watch; another job's is passed over (a job_state answer says
// what blocks this command).
void job_report(session_t *s, const Message &message, const char *payload, uint16_t length) {
  uint64_t cmd = 0;
  bool end = false;
  const bool of_a_job = job_report_cmd(message, &cmd, &end);
  if (s->opt->command == TAVCTL_CANCEL) {
    // The job ended on its own before the cancel reached it.
    if (end && (!s->opt->cmd_given || cmd == s->cmd_id)) {
      print_out(s, "the daemon's " + job_name(cmd) + " ended before it could be cancelled\n");
      finish(s, TAVCTL_EXIT_OK);
    }
    return;
  }
  if (s->opt->command == TAVCTL_KEY) {
    // The key command prints the key of the first device report that names one.
    if (message.which_data == Message_dev_inf_tag && message.data.dev_inf.key[0]) {
      print_out(s, std::string(message.data.dev_inf.key) + "\n");
      finish(s, TAVCTL_EXIT_OK);
    }
    return;
  }
  const bool own = s->job_command && of_a_job && cmd == s->cmd_id;
  if (s->job_command && of_a_job && !own) return;
  if (own) {
    s->own_seen = s->own_reported = true;
    s->last_sign = monotonic_seconds();
    if (message.which_data == Message_ats_fil_tag) {
      ++s->items;
      s->path = message.data.ats_fil.path;
    }
    if (message.seq != 0) {
      if (message.seq != s->next_seq) ++s->out_of_order;
      s->next_seq = message.seq + 1;
    }
    if (message.which_data == Message_mes_fil_tag) s->measured = true;
  }
  if (s->job) keep_report(s->job, message);
  if (!s->opt->summary) print_out(s, tavctl_format_report(message, s->opt->style, s->opt->standard_hex));
  tavctl_seal_check_t *seal = s->opt->seal;
  if (seal) tavctl_seal_take(seal, message, reinterpret_cast<const uint8_t *>(payload), length);
  if (own && end) {
    check_complete(s, message);
  } else if (s->end_seen) {
    s->done = !seal || seal->sealed;
  } else if (s->opt->command == TAVCTL_DEVINFO && seal && s->devinfo_seen && seal->sealed) {
    finish(s, TAVCTL_EXIT_OK);
  }
}

// The daemon's word on the job it has: this command's job lives, or another job blocks
// this command.
void job_state(session_t *s, const JobState &state) {
  if (!s->job_command || s->opt->command == TAVCTL_CANCEL) return;
  if (state.kind != 0 && state.job == s->cmd_id) {
    // A measure shows life by its state alone; an attest by items that go on.
    if (!s->own_seen || s->opt->command == TAVCTL_MEASURE || state.done > s->daemon_done)
      s->last_sign = monotonic_seconds();
    s->own_seen = true;
    s->daemon_done = state.done;
    return;
  }
  if (state.kind == 0 || state.cmd != s->cmd_id) return;
  clear_progress(s);
  fail_line("blocked: the daemon has the %s %s, taken in at %s, %u items so far; this command (%llu) "
            "was not started (tavctl cancel ends that job)",
            state.kind == 2 ? "measure" : "attest", job_name(state.job).c_str(), utc_text(state.since_ms).c_str(),
            state.done, static_cast<unsigned long long>(s->cmd_id));
  finish(s, TAVCTL_EXIT_BLOCKED);
}

void cancelled(session_t *s, const Cancelled &c) {
  if (s->opt->command == TAVCTL_CANCEL) {
    if (c.cmd != 0)
      print_out(s, "cancelled the daemon's " + job_name(c.cmd) + " after " + std::to_string(c.done) + " items\n");
    else
      print_out(s, s->opt->cmd_given ? "no job of command " + std::to_string(s->cmd_id) + " to cancel\n"
                                     : std::string("no job to cancel\n"));
    finish(s, TAVCTL_EXIT_OK);
    return;
  }
  if (!s->job_command || c.cmd != s->cmd_id) return;
  clear_progress(s);
  fail_line("%s was cancelled after %u items (by tavctl cancel)", job_name(s->cmd_id).c_str(), c.done);
  finish(s, TAVCTL_EXIT_CANCELLED);
}

void handle_report(session_t *s, const char *payload, uint16_t length) {
  Message message = Message_init_zero;
  pb_istream_t in = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(payload), length);
  if (!pb_decode(&in, Message_fields, &message)) {
    clear_progress(s);
    fail_line("undecodable report skipped: %s", PB_GET_ERROR(&in));
    return;
  }
  switch (message.which_data) {
    case Message_session_end_tag:
      clear_progress(s);
      fail_line("another session of the security agent took over the daemon's link; this one ends%s",
                s->own_seen ? (" (" + job_name(s->cmd_id) + " goes on, reported to the new session)").c_str() : "");
      finish(s, TAVCTL_EXIT_SUPERSEDED);
      return;
    case Message_job_state_tag:
      job_state(s, message.data.job_state);
      return;
    case Message_cancelled_tag:
      cancelled(s, message.data.cancelled);
      return;
    default:
      job_report(s, message, payload, length);
  }
}

// One received frame body of n bytes (zero byte after it). Other messages than reports
// and device information are not for the agent and are passed over.
void handle_body(session_t *s, char *body, uint32_t n) {
  static const char kReportName[] = "soc_ul,";
  static const char kDevInfoName[] = "resp_info,";
  const bool report = starts_with(body, kReportName) != nullptr;
  const bool devinfo = !report && starts_with(body, kDevInfoName) != nullptr;
  if (!report && !devinfo) return;
  ipc_message_view_t message;
  IpcMessageDivide(reinterpret_cast<const uint8_t *>(body), n, 0, report ? "soc_ul" : "resp_info", &message);
  const char *payload = message.payload;
  const uint16_t length = message.payload_len;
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
    if (!s->opt->seal || s->opt->seal->sealed) finish(s, TAVCTL_EXIT_OK);
  }
}

int start_command(session_t *s);

double probe_interval(const session_t *s) {
  if (s->progress && s->opt->command == TAVCTL_MEASURE) return kProgressProbeSec;
  const double half = static_cast<double>(s->opt->timeout_sec) / 2;
  return half < kProbeSec ? half : kProbeSec;
}

// An encoded message of the agent's own: a job query, or a cancel of job cmd (0: any).
std::string encode_agent_message(pb_size_t member, uint64_t cmd) {
  Message message = Message_init_zero;
  message.domain = 1;
  message.which_data = member;
  if (member == Message_cancel_tag) message.data.cancel.cmd = cmd;
  uint8_t buf[kCommandBufSize];
  pb_ostream_t out = pb_ostream_from_buffer(buf, sizeof buf);
  if (!pb_encode(&out, Message_fields, &message)) return std::string();
  return std::string(reinterpret_cast<char *>(buf), out.bytes_written);
}

int send_agent_message(session_t *s, pb_size_t member, uint64_t cmd) {
  const std::string m = encode_agent_message(member, cmd);
  return send_message(s->fd, IPC_MSG_SOC_DL, m.data(), static_cast<uint32_t>(m.size()));
}

// The timeout's line says what is known: no answer at all, an answer that stopped, or a
// daemon that answers while the job shows no sign of life.
void report_timeout(const session_t *s, double now) {
  const long limit = s->opt->timeout_sec;
  if (!s->any_input) {
    fail_line("no answer from the daemon for %ld s (is it stalled?)", limit);
  } else if (now - s->last_input >= static_cast<double>(limit)) {
    fail_line("the daemon stopped answering for %ld s; %s had %s", limit, job_name(s->cmd_id).c_str(),
              s->own_reported ? "sent reports, but not its end" : "sent no report yet");
  } else {
    fail_line("the daemon answers, but %s showed no sign of life for %ld s (%u items arrived)",
              job_name(s->cmd_id).c_str(), limit, s->items);
  }
}

// While no sign of this command's job has come, the command is sent again (a copy of a
// lost frame); while the job runs, the daemon is asked about it. 0, or the result of a
// failed send.
int keep_alive(session_t *s) {
  const double now = monotonic_seconds();
  if (s->opt->command == TAVCTL_KEY && now >= s->next_probe) {
    // While it waits for the device report with the key, the daemon is asked whether it
    // serves this agent.
    static const char kReqDevinfo[] = "req_devinfo";
    s->next_probe = now + probe_interval(s);
    return send_message(s->fd, IPC_MSG_REQ_INFO, kReqDevinfo, sizeof kReqDevinfo - 1);
  }
  if (!s->job_command) return 0;
  if (!s->own_seen && s->resends < kMaxResends && now >= s->next_resend) {
    ++s->resends;
    s->next_resend = now + kFirstResendSec * static_cast<double>(1 << s->resends);
    const int sent = start_command(s);
    if (sent != 0) return sent;
  }
  if (now >= s->next_probe) {
    s->next_probe = now + probe_interval(s);
    return send_agent_message(s, Message_job_query_tag, 0);
  }
  return 0;
}

// Interrupted: attest and measure cancel their own job (if the daemon has it) and wait a
// moment for the daemon to confirm. The line says what became of the job.
void interrupted(session_t *s, ipc_frame_t *frame) {
  const char *sig = g_stop_signal == SIGINT ? "SIGINT" : "SIGTERM";
  finish(s, TAVCTL_EXIT_INTERRUPTED);
  if (!s->job_command || s->opt->command == TAVCTL_CANCEL || send_agent_message(s, Message_cancel_tag, s->cmd_id) != 0) {
    fail_line("interrupted by signal %s", sig);
    return;
  }
  const double until = monotonic_seconds() + kCancelWaitSec;
  for (double now = monotonic_seconds(); now < until; now = monotonic_seconds()) {
    struct pollfd p = {s->fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>((until - now) * 1000) + 1) <= 0) continue;
    if (ipc_frame_read(s->fd, frame, IPC_READ_NOWAIT) != IPC_OK) {
      if (frame->active) continue;
      break;
    }
    const uint32_t n = frame->payload_len;
    char *body = reinterpret_cast<char *>(ipc_frame_take(frame));
    ipc_message_view_t message = {};
    if (body && starts_with(body, "soc_ul,"))
      IpcMessageDivide(reinterpret_cast<const uint8_t *>(body), n, 0, "soc_ul", &message);
    const char *payload = message.payload;
    Message m = Message_init_zero;
    pb_istream_t in = pb_istream_from_buffer(reinterpret_cast<const pb_byte_t *>(payload), message.payload_len);
    const bool answer = payload && pb_decode(&in, Message_fields, &m) && m.which_data == Message_cancelled_tag &&
                        (m.data.cancelled.cmd == s->cmd_id || m.data.cancelled.cmd == 0);
    free(body);
    if (!answer) continue;
    if (m.data.cancelled.cmd == 0)
      fail_line("interrupted by signal %s; the daemon had no job of this command (%llu) to cancel", sig,
                static_cast<unsigned long long>(s->cmd_id));
    else
      fail_line("interrupted by signal %s; %s cancelled after %u items", sig, job_name(s->cmd_id).c_str(),
                m.data.cancelled.done);
    return;
  }
  fail_line("interrupted by signal %s; the daemon did not confirm the cancel of %s (tavctl cancel --cmd %llu)", sig,
            job_name(s->cmd_id).c_str(), static_cast<unsigned long long>(s->cmd_id));
}

// True when the daemon still reads this connection: it ended only its own side of the
// stream, as it does for a peer it refuses. A daemon that closed the connection, or
// went, makes the write fail at once.
bool daemon_still_reads(const session_t *s) {
  static const char kReqDevinfo[] = "req_devinfo";
  ipc_message_t message = {0, nullptr};
  IpcMessageBuild(IPC_MSG_REQ_INFO, &message, kReqDevinfo, sizeof kReqDevinfo - 1);
  const bool sent = message.data && IpcMessageSend(s->fd, &message, nullptr) == IPC_OK;
  free(message.data);
  return sent;
}

// The connection ended before the command's end. Before any frame: the daemon refused
// this process (it ends its side of the stream at once and reads on), or, reset, it did
// not start.
void connection_lost(session_t *s, bool reset) {
  clear_progress(s);
  if (!s->any_input && reset) {
    fail_line("the daemon did not start: the connection was reset before any answer (see journalctl -u tavd.service)");
    finish(s, TAVCTL_EXIT_NO_SOCKET);
  } else if (!s->any_input && daemon_still_reads(s)) {
    fail_line("refused: not the configured security agent (the daemon serves only the program its SAGENT_PATH "
              "setting names, run as the SAGENT_UID setting's uid when that is set)");
    finish(s, TAVCTL_EXIT_REFUSED);
  } else {
    fail_line("the daemon %s the connection%s", reset ? "reset" : "closed",
              s->opt->command == TAVCTL_WATCH ? "" : " before the end");
    finish(s, TAVCTL_EXIT_CLOSED);
  }
}

// Handles the body of the frame just read whole and frees it; the daemon has answered.
void handle_frame(session_t *s, ipc_frame_t *frame) {
  const uint32_t n = frame->payload_len;
  uint8_t *body = ipc_frame_take(frame);
  if (body) handle_body(s, reinterpret_cast<char *>(body), n);
  free(body);
  s->any_input = true;
}

// A send found the connection closed or reset. What the daemon wrote before it closed
// it is still to be read and may say why (another session of the agent took this one's
// over): those frames are handled first, read on with `frame` (the reader's state, a
// frame begun included); only without such an answer is the loss itself the outcome.
void send_lost(session_t *s, ipc_frame_t *frame) {
  while (!s->done && ipc_frame_read(s->fd, frame, IPC_READ_NOWAIT) == IPC_OK) handle_frame(s, frame);
  if (!s->done) connection_lost(s, true);
}

// Reads and handles frames until the command is done; returns the exit status.
int session_loop(session_t *s) {
  const bool watch = s->opt->command == TAVCTL_WATCH;
  ipc_frame_t frame;
  ipc_frame_init(&frame);
  while (!s->done) {
    if (g_stop_signal) {
      clear_progress(s);
      interrupted(s, &frame);
      break;
    }
    const double now = monotonic_seconds();
    if (s->end_seen && now - s->end_at >= kSealWaitSec) break;  // no seal is coming
    const double quiet = s->job_command ? now - s->last_sign : now - s->last_input;
    if (!watch && quiet >= static_cast<double>(s->opt->timeout_sec)) {
      clear_progress(s);
      report_timeout(s, now);
      finish(s, TAVCTL_EXIT_TIMEOUT);
      break;
    }
    const int kept = watch ? 0 : keep_alive(s);
    if (kept == kSendReset) {
      send_lost(s, &frame);
      break;
    }
    if (kept != 0) {
      finish(s, TAVCTL_EXIT_FAILED);
      break;
    }
    struct pollfd p = {s->fd, POLLIN, 0};
    const int ready = poll(&p, 1, kPollSliceMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      clear_progress(s);
      fail_line("waiting for the daemon failed: %s", strerror(errno));
      finish(s, TAVCTL_EXIT_FAILED);
      break;
    }
    if (ready == 0) {
      show_progress(s);
      continue;
    }
    errno = 0;
    const ipc_err_t rc = ipc_frame_read(s->fd, &frame, IPC_READ_NOWAIT);
    if (rc == IPC_ERR_PENDING) continue;
    if (rc == IPC_ERR_CLOSED || (rc != IPC_OK && errno == ECONNRESET)) {
      connection_lost(s, rc != IPC_ERR_CLOSED);
      break;
    }
    if (rc != IPC_OK) {
      clear_progress(s);
      fail_line("unreadable frame from the daemon");
      finish(s, TAVCTL_EXIT_FAILED);
      break;
    }
    handle_frame(s, &frame);
    s->last_input = monotonic_seconds();
    show_progress(s);
  }
  ipc_frame_release(&frame);
  clear_progress(s);
  return s->status;
}

// The messages that start the command: the device-information request, or the link
// status and (for a job) the command itself, or the cancel.
int start_command(session_t *s) {
  s->sent = monotonic_seconds();
  if (s->resends == 0) s->next_resend = s->sent + kFirstResendSec;
  static const char kConnected[] = "connected";
  static const char kReqDevinfo[] = "req_devinfo";
  if (s->opt->command == TAVCTL_DEVINFO) {
    // With --key the device's signed info cycle is awaited: the agent's link comes up.
    const int sent = s->opt->seal ? send_message(s->fd, IPC_MSG_CLIENT_CONN_STATUS, kConnected, sizeof kConnected - 1) : 0;
    return sent != 0 ? sent : send_message(s->fd, IPC_MSG_REQ_INFO, kReqDevinfo, sizeof kReqDevinfo - 1);
  }
  const int sent = send_message(s->fd, IPC_MSG_CLIENT_CONN_STATUS, kConnected, sizeof kConnected - 1);
  if (sent != 0) return sent;
  if (s->opt->command == TAVCTL_WATCH || s->opt->command == TAVCTL_KEY) return 0;
  if (s->opt->command == TAVCTL_CANCEL) return send_agent_message(s, Message_cancel_tag, s->opt->cmd_given ? s->cmd_id : 0);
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
  s.total = 0;
  if (job) {
    const auto on_item = job->on_item;  // the item sink and the expectation stay
    void *const on_item_user = job->on_item_user;
    const uint32_t expected_total = job->expected_total;
    *job = tavctl_job_reports_t();
    job->cmd_id = cmd_id;
    job->on_item = on_item;
    job->on_item_user = on_item_user;
    job->expected_total = s.total = expected_total;
  }
  s.job_command = opt->command == TAVCTL_ATTEST || opt->command == TAVCTL_MEASURE;
  s.done = false;
  s.status = TAVCTL_EXIT_OK;
  s.progress = s.job_command && opt->style != TAVCTL_JSON && isatty(STDERR_FILENO);
  s.progress_shown = false;
  s.items = s.out_of_order = s.daemon_done = 0;
  s.next_seq = 1;
  s.measured = false;
  s.end_seen = false;
  s.end_at = 0;
  s.devinfo_seen = false;
  if (opt->seal) tavctl_seal_begin(opt->seal, opt->command == TAVCTL_ATTEST ? 1 : opt->command == TAVCTL_MEASURE ? 2 : 0, cmd_id);
  s.expected_s = 0;
  if (s.progress) {
    // Without an expectation of its own the job is expected to be like the last one.
    uint32_t items = 0;
    double seconds = 0;
    if (tavctl_last_job_read(kind_word(&s), &items, &seconds)) {
      s.expected_s = seconds;
      if (s.total == 0 && opt->command == TAVCTL_ATTEST) s.total = items;
    }
  }
  s.started = monotonic_seconds();
  s.sent = s.last_input = s.last_sign = s.started;
  s.any_input = false;
  s.own_seen = s.own_reported = false;
  s.resends = 0;
  s.next_resend = s.started + kFirstResendSec;
  s.next_probe = s.started + probe_interval(&s);

  install_stop_signals();
  const int connected = connect_socket(opt->socket_path, &s.fd);
  if (connected != TAVCTL_EXIT_OK) return connected;
  const int sent = start_command(&s);
  if (sent == kSendReset) {
    ipc_frame_t frame;
    ipc_frame_init(&frame);
    send_lost(&s, &frame);
    ipc_frame_release(&frame);
  }
  const int status = sent == 0 ? session_loop(&s) : sent == kSendReset ? s.status : TAVCTL_EXIT_FAILED;
  close(s.fd);
  return status;
}
