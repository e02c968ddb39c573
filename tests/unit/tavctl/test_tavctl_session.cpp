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

#include "connector_test_util.h"
#include "tav_daemon.h"
#include "tavctl_args.h"
#include "tavctl_command.h"

using namespace connector_test;

namespace {

struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// A started tavctl; finish() collects its output and status.
class Tavctl {
 public:
  explicit Tavctl(std::vector<std::string> args) {
    // Everything the child needs is made before the fork: the test process has threads,
    // so the child may only make async-signal-safe calls.
    std::vector<char *> argv;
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
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  pid_t pid() const { return pid_; }

  ToolRun finish() {
    ToolRun run;
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open_ends = 2;
    while (open_ends > 0 && poll(p, 2, 30000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
        } else {
          close(p[i].fd);
          p[i].fd = -1;
          --open_ends;
        }
      }
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) == pid_) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return run;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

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
    g_client_connector = new ClientConnector(fd, path_.c_str());
    loop_ = std::thread([] { mainLoop(); });

    session_ = tav_init(TAV_PRODUCT_NAME, TAV_DEVICE_NAME, nullptr);
    ASSERT_NE(session_, nullptr);
    tav_connection(session_, on_publish, reinterpret_cast<void *>(TAV_PUBLISH_USER_DATA));
    tav_on_connected(session_);
    g_tav_session.store(session_, std::memory_order_release);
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
    g_tav_session.store(nullptr);
    if (session_) tav_job_store(session_, TAV_JOB_NONE);
    AgentFixture::TearDown();
  }

  void shut_down_connector() {
    if (!g_client_connector) return;
    g_client_connector->stopClientLoop();
    if (loop_.joinable()) loop_.join();
    release_client_connector();
  }

  std::vector<std::string> with_socket(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", path_});
    return args;
  }

  TempDir dir_{"tav-tavctl"};
  std::string path_;
  std::thread loop_;
  std::thread stepper_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hold_{false};  // the stepper leaves the session alone while set
  tav_session_t *session_ = nullptr;

  size_t logged(const std::string &message) const {
    size_t n = 0;
    for (const std::string &m : log_.messages()) n += m == message;
    return n;
  }
};

TEST_F(TavctlSession, DevinfoPrintsTheDeviceInformationText) {
  start();
  char device_id[TAV_DEVICE_ID_SIZE];
  get_device_id(device_id, sizeof device_id);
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
  EXPECT_NE(run.out.find("  cmd        43\n  total      1\n", end), std::string::npos) << run.out;
}

TEST_F(TavctlSession, RefusedPeerTimesOut) {
  start("/system/bin/sagent");
  const ToolRun run = Tavctl(with_socket({"--timeout", "1", "devinfo"})).finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_TIMEOUT);
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
  EXPECT_EQ(run.err.rfind("tavctl: no answer from the daemon for 1 s", 0), 0u) << run.err;
}

TEST_F(TavctlSession, MissingSocketFailsAtOnce) {
  start();
  const ToolRun run = Tavctl({"--socket", dir_.file("absent"), "attest"}).finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_NO_SOCKET);
  ASSERT_EQ(lines(run.err).size(), 1u) << run.err;
  EXPECT_EQ(run.err.rfind("tavctl: cannot connect to the daemon at " + dir_.file("absent") + ": ", 0), 0u) << run.err;
}

TEST_F(TavctlSession, BadCommandLineIsAUsageError) {
  start();
  const ToolRun run = Tavctl({"--socket", path_, "reboot"}).finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_USAGE);
  EXPECT_EQ(run.err, "tavctl: unknown command reboot (see tavctl --help)\n");
}

TEST_F(TavctlSession, WatchEndsCleanlyOnSigterm) {
  start();
  Tavctl watch(with_socket({"watch"}));
  ASSERT_TRUE(eventually([] { return sagent_connected(); }));
  kill(watch.pid(), SIGTERM);
  const ToolRun run = watch.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_OK) << run.err;
  EXPECT_EQ(run.err, "");
}

TEST_F(TavctlSession, ConnectionClosedByTheDaemonIsAFailure) {
  start();
  Tavctl watch(with_socket({"watch"}));
  ASSERT_TRUE(eventually([] { return sagent_connected(); }));
  stop_ = true;
  stepper_.join();
  shut_down_connector();
  const ToolRun run = watch.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_CLOSED);
  EXPECT_EQ(run.err, "tavctl: the daemon closed the connection\n");
}

// ---- tavctl as an agent of jobs that run long, or that the daemon is busy with ------------

// The daemon still runs job 7 that an agent before this one started: this command is
// dropped as in processing. The reports of job 7 are not this command's; tavctl names the
// job, and runs its own command once job 7 has ended.
TEST_F(TavctlSession, ReportsOfAnotherJobAreNamedAndTheCommandRunsAfterIt) {
  start();
  hold_ = true;
  session_->cmd_id = 7;
  tav_job_store(session_, TAV_JOB_ATTEST);
  Tavctl tool(with_socket({"--json", "--timeout", "20", "--cmd", "42", "attest"}));
  ASSERT_TRUE(eventually([this] { return logged("TAV command is in processing, so a incoming command dropped.") > 0; }));
  hold_ = false;
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_OK) << run.err;
  EXPECT_EQ(run.out.find("\"cmd\":7,"), std::string::npos) << run.out;
  const std::vector<std::string> out = lines(run.out);
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back().find("\"member\":\"ats_end\""), std::string::npos) << out.back();
  EXPECT_NE(out.back().find(",\"cmd\":42,"), std::string::npos) << out.back();
  EXPECT_EQ(run.err, "tavctl: the daemon is busy with job 7; this command (42) waits for its end\n");
}

TEST_F(TavctlSession, AnotherJobsIdentityThatIsATimeIsNamedWithItsStart) {
  start();
  hold_ = true;
  session_->cmd_id = 1798761600000ull;  // 2027-01-01 00:00:00 UTC
  tav_job_store(session_, TAV_JOB_MEASURE);
  Tavctl tool(with_socket({"--timeout", "20", "--cmd", "43", "measure"}));
  ASSERT_TRUE(eventually([this] { return logged("TAV command is in processing, so a incoming command dropped.") > 0; }));
  hold_ = false;
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_OK) << run.err;
  EXPECT_EQ(run.err,
            "tavctl: the daemon is busy with job 1798761600000, started at 2027-01-01 00:00:00 UTC; "
            "this command (43) waits for its end\n");
}

// A command the daemon could not take (here: before its session exists) gets no sign of
// life, and is sent again with the same identity.
TEST_F(TavctlSession, ACommandThatFoundNoSessionIsSentAgain) {
  start();
  g_tav_session.store(nullptr);
  Tavctl tool(with_socket({"--json", "--timeout", "20", "--cmd", "45", "attest"}));
  ASSERT_TRUE(eventually([this] { return logged("Invalid session 0x0") > 0; }));
  g_tav_session.store(session_, std::memory_order_release);
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_OK) << run.err;
  const std::vector<std::string> out = lines(run.out);
  ASSERT_FALSE(out.empty());
  EXPECT_NE(out.back().find(",\"cmd\":45,"), std::string::npos) << out.back();
}

// A measure reports nothing until its end. While the daemon answers tavctl's device
// information requests, tavctl waits on, beyond its timeout.
TEST_F(TavctlSession, AMeasureWaitsBeyondTheTimeoutWhileTheDaemonAnswers) {
  start();
  hold_ = true;
  Tavctl tool(with_socket({"--timeout", "2", "--cmd", "46", "measure"}));
  // Five answers at most a second apart: past the timeout of 2 s.
  ASSERT_TRUE(eventually([this] { return logged("reply device info") >= 5; }, std::chrono::seconds(30)));
  int status = 0;
  EXPECT_EQ(waitpid(tool.pid(), &status, WNOHANG), 0) << "tavctl ended while the daemon answered";
  kill(tool.pid(), SIGTERM);
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_INTERRUPTED) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "tavctl: interrupted by signal SIGTERM\n");
}

// The timeout's line says what tavctl knew: here the daemon had answered, then stopped.
TEST_F(TavctlSession, TheTimeoutSaysThatTheDaemonStoppedAnswering) {
  start();
  hold_ = true;
  Tavctl tool(with_socket({"--timeout", "2", "--cmd", "47", "measure"}));
  ASSERT_TRUE(eventually([this] { return logged("reply device info") >= 1; }));
  g_client_connector->stopClientLoop();
  loop_.join();
  const ToolRun run = tool.finish();
  EXPECT_EQ(run.status, TAVCTL_EXIT_TIMEOUT);
  EXPECT_EQ(run.err, "tavctl: the daemon stopped answering for 2 s; job 47 had sent no report yet\n");
}

}  // namespace
