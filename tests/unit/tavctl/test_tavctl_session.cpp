// Tests of tavctl against the connector on a socket in a temporary directory, with a
// session of no services stepped by a thread of the test: what tavctl prints, and its
// exit status for each way a session can end.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <pb_encode.h>

#include "connector_test_util.h"
#include "tav_daemon.h"
#include "tavctl_args.h"
#include "tavctl_command.h"

using namespace connector_test;

namespace {

// What one finished run of the tool left behind, with the two output streams kept apart.
struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A started tavctl; finish() collects its output and status.
class Tavctl {
 public:
  // The words are copied because execv() wants pointers to non-const characters; the copy has to
  // last until the fork, after which the child has its own.
  explicit Tavctl(std::vector<std::string> args) {
    // Everything the child needs is made before the fork: the test process has threads,
    // so the child may only make async-signal-safe calls.
    std::vector<char *> argv;
    // The command can be several words, ended by a null pointer, and its first word is the program
    // to run. execv() does not write to the strings, so casting away const does no harm.
    for (const char *const *word = kTavctlCommand; *word; ++word) argv.push_back(const_cast<char *>(*word));
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      execv(argv[0], argv.data());
      // Reached when execv() fails; 127 is the shell's status for a command it cannot find.
      // _exit() skips the exit handlers and stdio buffers the child inherited from the test.
      _exit(127);
    }
    // The parent has to give up its write ends: while they are open, the pipes never report their
    // end and finish() would sit in poll() until it times out.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  pid_t pid() const { return pid_; }

  // Reads both pipes side by side, so a child that fills one of them cannot block while the test
  // waits on the other. It closes the read ends and reaps the child, so call it once per object.
  ToolRun finish() {
    ToolRun run;
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_ends = 2;
    // The 30 seconds apply to each wait and start again whenever something arrives; they do not
    // limit the run as a whole.
    while (open_ends > 0 && poll(p, 2, 30000) > 0) {
      for (int i = 0; i < 2; ++i) {
        // A pipe whose writer has gone may report POLLHUP without POLLIN; it must still be read,
        // since the read of zero bytes is what closes it below.
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
        } else {
          close(p[i].fd);
          // poll() skips a negative descriptor and clears its revents, so a finished pipe is not
          // read again while the other one drains.
          p[i].fd = -1;
          --open_ends;
        }
      }
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
      // A child ended by SIGTERM, signal 15, is reported as 143.
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return run;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Splits at newlines and drops them. Text after the last newline counts as a line, but a closing
// newline adds no empty one: "a\nb" and "a\nb\n" both give two lines, and empty text gives none.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

class TavctlSession : public AgentFixture {
 protected:
  // Starts the connector's loop and the stepping thread, with the security agent's
  // executable set beforehand (the threads read it): tavctl unless named otherwise.
  void start(const char *agent_path = nullptr) {
    if (agent_path) {
      use_agent_path(agent_path);
    } else {
      // The executable the daemon sees for tavctl's process: the emulator, if there is one.
      char *real = realpath(kTavctlCommand[0], nullptr);
      ASSERT_NE(real, nullptr);
      use_agent_path(real);
      free(real);
    }

    path_ = dir_.file("logd_client");
    const int fd = bound_socket(path_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(listen(fd, 8), 0);
    bridge_.connector = new ClientConnector(fd, path_.c_str(), &settings_);
    loop_ = std::thread([this] { bridge_.connector->runClientLoop(); });

    session_ = tav_init(TAV_PRODUCT_NAME, TAV_DEVICE_NAME, nullptr);
    ASSERT_NE(session_, nullptr);
    tav_connection(session_, on_publish, &bridge_);
    tav_on_connected(session_);
    bridge_.connector->serveSession(session_);
    stepper_ = std::thread([this] {
      while (!stop_) {
        if (sagent_connected() && !hold_) tav_stepping(session_, current_time_ms());
        usleep(5000);
      }
    });
  }

  void TearDown() override {
    stop_ = true;
    if (stepper_.joinable()) stepper_.join();
    shut_down_connector();
    if (session_) tav_job_store(session_, TAV_JOB_NONE);
    AgentFixture::TearDown();
  }

  void shut_down_connector() {
    if (!bridge_.connector) return;
    bridge_.connector->stopClientLoop();
    if (loop_.joinable()) loop_.join();
    release_client_connector(&bridge_);
  }

  // Puts the option in front: {"devinfo"} becomes --socket, the path, devinfo.
  std::vector<std::string> with_socket(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", path_});
    return args;
  }

  TempDir dir_{"tav-tavctl"};
  std::string path_;
  publish_bridge_t bridge_;  // the connector, as the daemon's main holds it
  std::thread loop_;
  std::thread stepper_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_{false};  // the stepper leaves the session alone while set
  tav_session_t *session_ = nullptr;

  // Sends a report to the recorded peer as the agent thread does.
  void send_report(Message m) {
    m.domain = 1;
    uint8_t buf[TAV_REPORT_BUF_SIZE];
    pb_ostream_t out = pb_ostream_from_buffer(buf, sizeof buf);
    ASSERT_TRUE(pb_encode(&out, Message_fields, &m));
    ASSERT_EQ(bridge_.connector->sendSOCMessage(reinterpret_cast<const char *>(buf), out.bytes_written), 0);
  }

  static std::string encoded_cancel(uint64_t cmd) {
    Message m = Message_init_zero;
    m.which_data = Message_cancel_tag;
    m.data.cancel.cmd = cmd;
    uint8_t buf[64];
    pb_ostream_t out = pb_ostream_from_buffer(buf, sizeof buf);
    EXPECT_TRUE(pb_encode(&out, Message_fields, &m));
    return std::string(reinterpret_cast<char *>(buf), out.bytes_written);
  }

  size_t logged(const std::string &message) const {
    size_t n = 0;
    for (const std::string &m : log_.messages()) n += m == message;
    return n;
  }
};

TEST_F(TavctlSession, DevinfoPrintsTheDeviceInformationText) {
  start();
  char device_id[TAV_DEVICE_ID_SIZE];
  get_device_id(&settings_, device_id, sizeof device_id);
  ToolRun run = Tavctl(with_socket({"devinfo"})).finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_OK) << run.err;
  EXPECT_EQ(run.out, std::string(device_id) + "\n");
  EXPECT_EQ(run.err, "");

  run = Tavctl(with_socket({"--json", "devinfo"})).finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_OK) << run.err;
  EXPECT_EQ(run.out, "{\"member\":\"resp_info\",\"text\":\"" + std::string(device_id) + "\"}\n");
}

TEST_F(TavctlSession, AttestEndsWithTheEndReportOfItsCommand) {
  start();
  const ToolRun run = Tavctl(with_socket({"--json", "--cmd", "42", "attest"})).finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_OK) << run.err;
  const std::vector<std::string> out = lines(run.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().rfind("{\"member\":\"ats_end\",\"domain\":1,\"code\":1,", 0), 0u) << out.back();
  EXPECT_NE(out.back().find(",\"cmd\":42,\"total\":0,\"sum\":\"file:"), std::string::npos) << out.back();
  // The tool brought the link up; its connection gone, the link is down again.
  EXPECT_TRUE(log_.has("set client connected."));
  EXPECT_TRUE(eventually([] { return !sagent_connected(); }));
}

TEST_F(TavctlSession, MeasureEndsWithTheEndReportOfItsCommand) {
  start();
  const ToolRun run = Tavctl(with_socket({"--cmd", "43", "measure"})).finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_OK) << run.err;
  EXPECT_NE(run.out.find("mes_fil  domain=1 code=2 time_ms="), std::string::npos) << run.out;
  const size_t end = run.out.find("mes_end  domain=1 code=2 time_ms=");
  ASSERT_NE(end, std::string::npos) << run.out;
  // Searching from the headline of mes_end ties the two values to that report and not to the
  // mes_fil before it.
  EXPECT_NE(run.out.find("  cmd        43\n  total      1\n", end), std::string::npos) << run.out;
}

// Refused, tavctl says so at once, whatever its timeout, and names the settings.
TEST_F(TavctlSession, RefusedPeerIsToldAtOnce) {
  start("/system/bin/sagent");
  for (const char *command : {"devinfo", "attest", "watch"}) {
    const ToolRun run = Tavctl(with_socket({"--timeout", "600", command})).finish();
    EXPECT_EQ(run.status, TAVCTL_EXIT_REFUSED) << command << ": " << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "tavctl: refused: not the configured security agent (the daemon serves only the program its "
              "SAGENT_PATH setting names, run as the SAGENT_UID setting's uid when that is set)\n")
        << command;
  }
  EXPECT_EQ(logged("set client connected."), 0u);
}

TEST_F(TavctlSession, MissingSocketFailsAtOnce) {
  start();
  const ToolRun run = Tavctl({"--socket", dir_.file("absent"), "attest"}).finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_NO_SOCKET);
  ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
  // Checks the fixed front of the message; the reason after the colon is left open.
  EXPECT_EQ(run.err.rfind("tavctl: cannot connect to the daemon at " + dir_.file("absent") + ": ", 0), 0u) << run.err;
}

// A socket whose listener goes before it accepts (a socket-activated daemon that failed to
// start) resets the connection: tavctl says the daemon did not start and where to look.
TEST_F(TavctlSession, AConnectionResetBeforeAnyAnswerIsADaemonThatDidNotStart) {
  path_ = dir_.file("logd_client");
  const int listener = bound_socket(path_);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 8), 0);
  fcntl(listener, F_SETFD, FD_CLOEXEC);  // tavctl must not hold it open
  Tavctl tool(with_socket({"--timeout", "600", "devinfo"}));
  pollfd waiting = {listener, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 10000), 1);  // tavctl's connection waits to be accepted
  close(listener);
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_NO_SOCKET) << run.err;
  EXPECT_EQ(run.err, "tavctl: the daemon did not start: the connection was reset before any answer "
                     "(see journalctl -u tavd.service)\n");
}

TEST_F(TavctlSession, BadCommandLineIsAUsageError) {
  start();
  const ToolRun run = Tavctl({"--socket", path_, "reboot"}).finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_USAGE);
  EXPECT_EQ(run.err, "tavctl: unknown command reboot (see tavctl --help)\n");
}

TEST_F(TavctlSession, WatchEndsWithTheInterruptStatusOnSigterm) {
  start();
  Tavctl watch(with_socket({"watch"}));
  ASSERT_TRUE(eventually([] { return sagent_connected(); }));
  kill(watch.pid(), SIGTERM);
  const ToolRun run = watch.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_INTERRUPTED) << run.err;
  EXPECT_EQ(run.err, "tavctl: interrupted by signal SIGTERM\n");
}

TEST_F(TavctlSession, ConnectionClosedByTheDaemonIsAFailure) {
  start();
  Tavctl watch(with_socket({"watch"}));
  ASSERT_TRUE(eventually([] { return sagent_connected(); }));
  // The flag has to be set before the join, or the stepper would never leave its loop. TearDown()
  // later finds the thread no longer joinable and skips it.
  stop_ = true;
  stepper_.join();
  shut_down_connector();
  const ToolRun run = watch.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_CLOSED);
  EXPECT_EQ(run.err, "tavctl: the daemon closed the connection\n");
}

// ---- tavctl as an agent of jobs that run long, or that the daemon is busy with ------------

// The daemon still has a job that an agent before this one started: this command is
// answered at once, and tavctl names the job, when it was taken in and how far it is.
struct BlockedCase {
  const char *name;
  uint64_t job;
  uint32_t kind;
  const char *command;
  const char *said;
};

void PrintTo(const BlockedCase &c, std::ostream *os) { *os << c.name; }

class Blocked : public TavctlSession, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(Blocked, AnotherJobBlocksTheCommandAtOnce) {
  start();
  hold_ = true;
  session_->cmd_id = GetParam().job;
  session_->job_taken_ms = 1798761600000ull;  // 2027-01-01 00:00:00 UTC
  __atomic_store_n(&session_->job_done, 17u, __ATOMIC_RELAXED);
  tav_job_store(session_, GetParam().kind);
  const ToolRun run = Tavctl(with_socket({"--timeout", "600", "--cmd", "42", GetParam().command})).finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_BLOCKED) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, std::string("tavctl: blocked: the daemon has the ") + GetParam().said +
                         ", taken in at 2027-01-01 00:00:00 UTC, 17 items so far; this command (42) was not "
                         "started (tavctl cancel ends that job)\n");
  EXPECT_EQ(session_->cmd_id, GetParam().job);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, Blocked,
    ::testing::Values(BlockedCase{"Attest", 7, TAV_JOB_ATTEST, "attest", "attest job 7"},
                      BlockedCase{"MeasureWhoseIdentityIsATime", 1798761600000ull, TAV_JOB_MEASURE, "measure",
                                  "measure job 1798761600000, started at 2027-01-01 00:00:00 UTC"}),
    [](const ::testing::TestParamInfo<BlockedCase> &p) { return p.param.name; });

// A command the daemon could not take (here: before its session exists) gets no sign of
// life, and is sent again with the same identity.
TEST_F(TavctlSession, ACommandThatFoundNoSessionIsSentAgain) {
  start();
  bridge_.connector->serveSession(nullptr);
  Tavctl tool(with_socket({"--json", "--timeout", "20", "--cmd", "45", "attest"}));
  ASSERT_TRUE(eventually([this] { return logged("Invalid session 0x0") > 0; }));
  bridge_.connector->serveSession(session_);
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_OK) << run.err;
  const std::vector<std::string> out = lines(run.out);
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back().find(",\"cmd\":45,"), std::string::npos) << out.back();
}

// A measure reports nothing until its end. While the daemon says that its job exists,
// tavctl waits on, beyond its timeout. Interrupted, it asks the daemon to cancel the job
// and says that the daemon did not confirm it (nothing steps the session here).
TEST_F(TavctlSession, AMeasureWaitsBeyondTheTimeoutWhileTheDaemonSaysItsJobExists) {
  start();
  hold_ = true;
  Tavctl tool(with_socket({"--timeout", "2", "--cmd", "46", "measure"}));
  // Four answers a second apart: past the timeout of 2 s.
  ASSERT_TRUE(eventually([this] { return logged("job state asked: job 0x2e, kind 2") >= 4; }, std::chrono::seconds(30)));
  int status = 0;
  EXPECT_EQ(waitpid(tool.pid(), &status, WNOHANG), 0) << "tavctl ended while the daemon answered";
  kill(tool.pid(), SIGTERM);
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_INTERRUPTED) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tavctl: interrupted by signal SIGTERM; the daemon did not confirm the cancel of job 46 "
                     "(tavctl cancel --cmd 46)\n");
  EXPECT_TRUE(log_.has("cancel of the measure job of command 0x2e asked for"));
}

// An attest shows life by its items: a daemon that answers while the job stands still
// does not keep tavctl waiting beyond its timeout.
TEST_F(TavctlSession, AnAttestWhoseJobStandsStillEndsAtItsTimeoutThoughTheDaemonAnswers) {
  start();
  hold_ = true;
  const ToolRun run = Tavctl(with_socket({"--timeout", "1", "--cmd", "51", "attest"})).finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_TIMEOUT) << run.err;
  EXPECT_EQ(run.err, "tavctl: the daemon answers, but job 51 showed no sign of life for 1 s (0 items arrived)\n");
  EXPECT_GE(logged("job state asked: job 0x33, kind 1"), 1u);
}

// The timeout's line says what tavctl knew: here the daemon had answered, then stopped.
TEST_F(TavctlSession, TheTimeoutSaysThatTheDaemonStoppedAnswering) {
  start();
  hold_ = true;
  Tavctl tool(with_socket({"--timeout", "2", "--cmd", "47", "measure"}));
  ASSERT_TRUE(eventually([this] { return logged("job state asked: job 0x2f, kind 2") >= 1; }));
  bridge_.connector->stopClientLoop();
  loop_.join();
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_TIMEOUT);
  EXPECT_EQ(run.err, "tavctl: the daemon stopped answering for 2 s; job 47 had sent no report yet\n");
}

// Interrupted, tavctl cancels its own job and waits for the daemon to confirm it.
TEST_F(TavctlSession, AnInterruptCancelsTheCommandsOwnJob) {
  start();
  hold_ = true;
  Tavctl tool(with_socket({"--timeout", "600", "--cmd", "48", "measure"}));
  ASSERT_TRUE(eventually([this] { return logged("ats_cmd - time_ms: 0x30") >= 1; }));
  kill(tool.pid(), SIGINT);
  ASSERT_TRUE(eventually([this] { return log_.has("cancel of the measure job of command 0x30 asked for"); }));
  hold_ = false;
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_INTERRUPTED) << run.err;
  EXPECT_EQ(run.err, "tavctl: interrupted by signal SIGINT; job 48 cancelled after 0 items\n");
  EXPECT_TRUE(log_.has("measure job of command 0x30 cancelled after 0 items"));
  EXPECT_EQ(tav_job_load(session_), TAV_JOB_NONE);
}

// tavctl cancel ends a job that no session waits for any more (or says there is none);
// the session whose job it was is told.
TEST_F(TavctlSession, CancelEndsALeftoverJob) {
  start();
  hold_ = true;
  session_->cmd_id = 9;
  tav_job_store(session_, TAV_JOB_ATTEST);
  Tavctl tool(with_socket({"cancel"}));
  ASSERT_TRUE(eventually([this] { return log_.has("cancel of the attest job of command 0x9 asked for"); }));
  hold_ = false;
  ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_OK) << run.err;
  EXPECT_EQ(run.out, "cancelled the daemon's job 9 after 0 items\n");
  EXPECT_EQ(tav_job_load(session_), TAV_JOB_NONE);

  run = Tavctl(with_socket({"cancel"})).finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_OK) << run.err;
  EXPECT_EQ(run.out, "no job to cancel\n");
  run = Tavctl(with_socket({"--cmd", "9", "cancel"})).finish();
  EXPECT_EQ(run.out, "no job of command 9 to cancel\n");
}

TEST_F(TavctlSession, TheSessionWhoseJobIsCancelledIsTold) {
  start();
  hold_ = true;
  Tavctl tool(with_socket({"--timeout", "600", "--cmd", "49", "attest"}));
  ASSERT_TRUE(eventually([this] { return logged("ats_cmd - time_ms: 0x31") >= 1; }));
  // The cancel goes straight to the intake, as another agent's would, while the tool keeps
  // the session (another tavctl would take it over first).
  const std::string cancel = encoded_cancel(49);
  tav_take_command(session_, reinterpret_cast<const uint8_t *>(cancel.data()), cancel.size(), nullptr);
  hold_ = false;
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_CANCELLED) << run.err;
  EXPECT_EQ(run.err, "tavctl: job 49 was cancelled after 0 items (by tavctl cancel)\n");
}

// One agent session at a time: a second tavctl takes over and the first ends at once with
// its own status; the second goes on.
TEST_F(TavctlSession, ASecondSessionEndsTheFirst) {
  start();
  Tavctl first(with_socket({"watch"}));
  ASSERT_TRUE(eventually([this] { return logged("set client connected.") >= 1; }));
  Tavctl second(with_socket({"watch"}));
  const ToolRun run = first.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_SUPERSEDED) << run.err;
  EXPECT_EQ(run.err, "tavctl: another session of the security agent took over the daemon's link; this one ends\n");
  int status = 0;
  EXPECT_EQ(waitpid(second.pid(), &status, WNOHANG), 0) << "the second session ended too";
  kill(second.pid(), SIGTERM);
  EXPECT_EQ(second.finish().status, TAVCTL_EXIT_INTERRUPTED);
}

// A job ends with success only when every item its end report counts arrived, in a signed
// run in the order of the reports' numbers. The end and the items are sent to tavctl as the
// daemon would, with the job held.
struct EndCase {
  const char *name;
  std::vector<std::string> paths;  // the ats_fil reports sent before the end
  std::vector<uint32_t> seqs;      // their numbers, and the end's (none: an unsigned run)
  uint32_t total;
  int status;
  const char *said;
};

void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class JobEnd : public TavctlSession, public ::testing::WithParamInterface<EndCase> {};

TEST_P(JobEnd, SucceedsOnlyWithEveryItemTheEndCounts) {
  start();
  hold_ = true;
  Tavctl tool(with_socket({"--json", "--timeout", "600", "--cmd", "52", "attest"}));
  ASSERT_TRUE(eventually([this] { return logged("ats_cmd - time_ms: 0x34") >= 1; }));
  const std::vector<uint32_t> &seqs = GetParam().seqs;
  size_t sent = 0;
  for (const std::string &path : GetParam().paths) {
    Message item = Message_init_zero;
    item.which_data = Message_ats_fil_tag;
    item.data.ats_fil.cmd = 52;
    snprintf(item.data.ats_fil.path, sizeof item.data.ats_fil.path, "%s", path.c_str());
    if (sent < seqs.size()) item.seq = seqs[sent];
    ++sent;
    send_report(item);
  }
  Message end = Message_init_zero;
  end.which_data = Message_ats_end_tag;
  end.data.ats_end.cmd = 52;
  end.data.ats_end.total = GetParam().total;
  if (sent < seqs.size()) end.seq = seqs[sent];
  send_report(end);
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, GetParam().status) << run.err;
  EXPECT_EQ(lines(run.out).size(), GetParam().paths.size() + 1);
  EXPECT_EQ(run.err, GetParam().said);
}

INSTANTIATE_TEST_SUITE_P(
    Items, JobEnd,
    ::testing::Values(
        EndCase{"Every", {"/a", "/b"}, {}, 2, TAVCTL_EXIT_OK, ""},
        // Two items may have one path (the same file reached twice): both count.
        EndCase{"OnePathTwice", {"/a", "/a"}, {}, 2, TAVCTL_EXIT_OK, ""},
        EndCase{"None", {}, {}, 3, TAVCTL_EXIT_INCOMPLETE,
                "tavctl: job 52 ended with 3 items, but only 0 of them arrived here: 3 are lacking\n"},
        EndCase{"Some", {"/a"}, {}, 3, TAVCTL_EXIT_INCOMPLETE,
                "tavctl: job 52 ended with 3 items, but only 1 of them arrived here: 2 are lacking\n"},
        EndCase{"MoreThanCounted", {"/a", "/b", "/c"}, {}, 2, TAVCTL_EXIT_INCOMPLETE,
                "tavctl: job 52 ended with 2 items, but 3 arrived here\n"},
        EndCase{"SignedInOrder", {"/a", "/b"}, {1, 2, 3}, 2, TAVCTL_EXIT_OK, ""},
        EndCase{"SignedOneLostOneTwice", {"/a", "/b"}, {1, 1, 3}, 2, TAVCTL_EXIT_INCOMPLETE,
                "tavctl: job 52 ended with its 2 items, but 2 of its reports arrived out of their order\n"},
        EndCase{"SignedSwapped", {"/a", "/b"}, {2, 1, 3}, 2, TAVCTL_EXIT_INCOMPLETE,
                "tavctl: job 52 ended with its 2 items, but 3 of its reports arrived out of their order\n"}),
    [](const ::testing::TestParamInfo<EndCase> &p) { return p.param.name; });

TEST_F(TavctlSession, AMeasureWhoseResultDidNotArriveIsIncomplete) {
  start();
  hold_ = true;
  Tavctl tool(with_socket({"--timeout", "600", "--cmd", "53", "measure"}));
  ASSERT_TRUE(eventually([this] { return logged("ats_cmd - time_ms: 0x35") >= 1; }));
  Message end = Message_init_zero;
  end.which_data = Message_mes_end_tag;
  end.data.mes_end.cmd = 53;
  end.data.mes_end.total = 1;
  send_report(end);
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_INCOMPLETE) << run.err;
  EXPECT_EQ(run.err, "tavctl: job 53 ended, but its result did not arrive here\n");
}

}  // namespace
