// SPDX-License-Identifier: MIT
// The program dovi-gateway-sim: its flags, exit statuses, the "listening on"
// line, its log and a clean stop on SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "gateway_sim.h"
#include "proto/cipher_key.h"
#include "sim/sim_raw_client.h"

using sim_test::open_reply;
using sim_test::raw_conn;

extern char **environ;

namespace {

// The program in a child process, with its stdout and stderr captured. The
// destructor kills it if a test left it running.
class program {
 public:
  explicit program(const std::vector<std::string> &args) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<std::string> all{GATEWAY_SIM_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, GATEWAY_SIM_PROGRAM, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }
  program(const program &) = delete;
  program &operator=(const program &) = delete;

  bool running() const { return pid_ > 0; }
  void signal(int sig) { ::kill(pid_, sig); }
  const std::string &out() const { return out_; }
  const std::string &err() const { return err_; }

  // Collects output until stdout holds a complete line containing needle;
  // returns that line, or "" when the time runs out or the program ends.
  std::string wait_for_line(const std::string &needle, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::istringstream lines(out_);
      for (std::string line; std::getline(lines, line);) {
        if (line.find(needle) != std::string::npos && !lines.eof()) return line;
      }
      if (!pump(deadline)) return "";
    }
  }

  // Waits for the exit and returns the exit status; -1 on time-out or when
  // the program died of a signal.
  int wait_exit(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pump(deadline)) {
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) return -1;  // still open: timed out
    int status = 0;
    // Both pipes are closed, so the exit is at hand; still poll with a bound.
    for (int i = 0; i < 1000; ++i) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(10 * 1000);
    }
    return -1;
  }

 private:
  // Reads what is available from the pipes; false once both are closed or
  // the deadline has passed.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
    int *fd_of[2] = {&out_fd_, &err_fd_};
    std::string *text_of[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        text_of[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(*fd_of[i]);
        *fd_of[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_, err_;
};

constexpr std::chrono::seconds LIMIT{10};

uint16_t port_of(const std::string &listening_line) {
  return static_cast<uint16_t>(std::stoi(listening_line.substr(listening_line.rfind(':') + 1)));
}

}  // namespace

TEST(GatewaySimProgram, HelpListsTheFlagsAndExitsZero) {
  program p({"--help"});
  ASSERT_TRUE(p.running());
  EXPECT_EQ(p.wait_exit(LIMIT), 0);
  for (const char *flag : {"--listen", "--key", "--result", "--extra", "--body-hex", "--threads",
                           "--max-requests", "--duration", "--quiet", "--fault", "--script"}) {
    EXPECT_NE(p.out().find(flag), std::string::npos) << flag;
  }
  // Every fault the simulator can play is described.
  for (const char *fault :
       {"none", "version", "msg-type=N", "operation", "body-len=N", "frame-len=N", "garbage",
        "wrong-key", "close", "close-after-read", "half-length", "half-cipher", "silent=MS",
        "drip=MS", "reset", "delay-accept=MS", "delay-reply=MS", "result=N", "extra=N"}) {
    EXPECT_NE(p.out().find(std::string("\n  ") + fault + " "), std::string::npos) << fault;
  }
  EXPECT_NE(p.out().find("Examples:"), std::string::npos);
}

TEST(GatewaySimProgram, VersionIsTheProjects) {
  program p({"--version"});
  ASSERT_TRUE(p.running());
  EXPECT_EQ(p.wait_exit(LIMIT), 0);
  EXPECT_EQ(p.out().rfind("dovi-gateway-sim ", 0), 0u) << p.out();
}

TEST(GatewaySimProgram, RefusesBadFlagsWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--no-such-flag"},
      {"--threads", "0"},
      {"--threads", "many"},
      {"--key", "487137762152626e34577330547a6b3"},
      {"--key", "487137762152626e34577330547a6b3g"},
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:65536"},
      {"--listen", "localhost:5692"},
      {"--result", "12x"},
      {"--extra", "4294967296"},
      {"--body-hex", "abc"},
      {"--duration", "-1"},
      {"--max-requests", "-1"},
      {"--fault", "bogus"},
      {"--fault", "drip"},
      {"--script", "/nonexistent/dir/script.txt"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    // Should a bad value slip through, the program must neither take the
    // well-known port nor run for long.
    std::vector<std::string> all = args;
    if (args[0] != "--listen") all.insert(all.end(), {"--listen", "127.0.0.1:0"});
    if (args[0] != "--duration") all.insert(all.end(), {"--duration", "5"});
    program p(all);
    ASSERT_TRUE(p.running());
    EXPECT_EQ(p.wait_exit(LIMIT), 2);
    EXPECT_EQ(p.out(), "") << "nothing on stdout, and certainly no \"listening on\"";
    EXPECT_EQ(p.err().rfind("dovi-gateway-sim: ", 0), 0u) << p.err();
    EXPECT_NE(p.err().find(args[0]), std::string::npos) << p.err();
  }
}

TEST(GatewaySimProgram, APortInUseGivesStatusOne) {
  gateway_sim::config cfg;
  cfg.port = 0;
  gateway_sim::server holder(cfg);
  ASSERT_TRUE(holder.start(nullptr));
  const std::string where = "127.0.0.1:" + std::to_string(holder.port());
  program p({"--listen", where});
  EXPECT_EQ(p.wait_exit(LIMIT), 1);
  EXPECT_EQ(p.out(), "");
  EXPECT_NE(p.err().find("cannot listen on " + where), std::string::npos) << p.err();
}

// Flags, script and log together: the first connection is refused by the
// script, the second answered with the configured values, and the program
// ends by itself after --max-requests with one log line per connection.
TEST(GatewaySimProgram, ServesLogsAndStopsAfterMaxRequests) {
  const auto script = std::filesystem::temp_directory_path() /
                      ("sim_program_script_" + std::to_string(::getpid()) + ".txt");
  std::ofstream(script) << "# refuse the first\nclose-after-read\n";
  const uint8_t key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  program p({"--listen", "127.0.0.1:0", "--key", "000102030405060708090a0b0c0d0e0f", "--result",
             "-3", "--extra", "4294967295", "--body-hex", "c0ffee", "--threads", "3",
             "--max-requests", "2", "--duration", "60", "--script", script.string()});
  const std::string listening = p.wait_for_line("listening on ", LIMIT);
  ASSERT_EQ(listening.rfind("listening on 127.0.0.1:", 0), 0u) << p.out() << p.err();
  const uint16_t port = port_of(listening);

  const auto ts = static_cast<uint32_t>(std::time(nullptr)) - 100;
  for (int i = 0; i < 2; ++i) {
    raw_conn c(port);
    ASSERT_TRUE(c.send_all(sim_test::request_frame(7, ts, 16909060, inet_addr("10.1.2.3"), key)));
    const auto r = c.read_to_end();
    if (i == 0) {
      EXPECT_TRUE(r.data.empty());
      continue;
    }
    const auto reply = open_reply(r.data, key);
    ASSERT_TRUE(reply.ok) << reply.why;
    EXPECT_EQ(static_cast<int32_t>(reply.head.result), -3);
    EXPECT_EQ(reply.head.extra, 0xFFFFFFFFu);
    EXPECT_EQ(reply.body, (sim_test::bytes{0xC0, 0xFF, 0xEE}));
  }
  EXPECT_EQ(p.wait_exit(LIMIT), 0) << p.err();
  std::filesystem::remove(script);

  std::vector<std::string> lines;
  std::istringstream in(p.out());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Per connection one line at accept and one at the end, with its outcome
  // and the time it took; the connections were made one after the other.
  ASSERT_EQ(lines.size(), 5u) << p.out();
  for (int i = 1; i <= 2; ++i) {
    const std::string &accepted = lines[static_cast<size_t>(2 * i - 1)];
    const std::string &ended = lines[static_cast<size_t>(2 * i)];
    SCOPED_TRACE(accepted + "\n" + ended);
    const std::string index = " #" + std::to_string(i) + " ";
    EXPECT_NE(accepted.find(index + "accepted from 127.0.0.1:"), std::string::npos);
    EXPECT_NE(ended.find(index + "127.0.0.1:"), std::string::npos) << "peer address";
    EXPECT_NE(
        ended.find("op=7 query=16909060 client=10.1.2.3 ts=" + std::to_string(ts) + " skew=-"),
        std::string::npos);
    EXPECT_NE(ended.find("; took "), std::string::npos);
    EXPECT_EQ(ended.substr(ended.size() - 3), " ms");
  }
  EXPECT_NE(lines[2].find("close-after-read"), std::string::npos);
  EXPECT_NE(lines[4].find("result=-3 extra=4294967295 body_len=3"), std::string::npos);
}

TEST(GatewaySimProgram, StopsCleanlyOnSigtermAndSigint) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    program p({"--listen", "127.0.0.1:0", "--quiet", "--duration", "60"});
    const std::string listening = p.wait_for_line("listening on ", LIMIT);
    ASSERT_FALSE(listening.empty()) << p.err();
    // A connection held open does not keep the program from stopping.
    raw_conn held(port_of(listening));
    ASSERT_TRUE(held.connected());
    p.signal(sig);
    EXPECT_EQ(p.wait_exit(LIMIT), 0) << p.err();
    EXPECT_EQ(p.err(), "");
    EXPECT_NE(held.read_to_end().end, sim_test::stream_end::timeout);
  }
}

// The control file steers a running program: a bad line is reported and
// changes nothing, a fault takes effect, and the accept mode goes and comes.
TEST(GatewaySimProgram, FollowsItsControlFileWhileRunning) {
  const auto control = std::filesystem::temp_directory_path() /
                       ("sim_program_control_" + std::to_string(::getpid()) + ".txt");
  std::filesystem::remove(control);
  const uint8_t *key = CIPHER_KEY_DEFAULT;
  program p({"--listen", "127.0.0.1:0", "--quiet", "--echo", "--duration", "60", "--control",
             control.string()});
  const std::string listening = p.wait_for_line("listening on ", LIMIT);
  ASSERT_FALSE(listening.empty()) << p.err();
  const uint16_t port = port_of(listening);
  const auto frame = sim_test::request_frame(5, static_cast<uint32_t>(std::time(nullptr)), 6,
                                             inet_addr("10.9.8.7"), key);
  // Polls until one exchange gives what is wanted; the file is re-read every 100 ms.
  auto eventually = [&](const std::function<bool()> &check) {
    for (int i = 0; i < 50; ++i) {
      if (check()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  auto answered = [&] {
    raw_conn c(port, 2);
    if (!c.connected() || !c.send_all(frame)) return false;
    const auto reply = open_reply(c.read_to_end().data, key);
    return reply.ok && reply.body == sim_test::bytes{0, 0, 0, 5, 0, 0, 0, 6, 10, 9, 8, 7};
  };
  EXPECT_TRUE(answered()) << "echo body";

  std::ofstream(control) << "fault nonsense\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // read, refused
  EXPECT_TRUE(answered());

  std::ofstream(control) << "# answer nothing\nfault close-after-read\n";
  EXPECT_TRUE(eventually([&] { return !answered(); }));

  std::ofstream(control) << "fault none\naccept off\n";
  EXPECT_TRUE(eventually([&] { return !raw_conn(port, 1).connected(); }));
  std::ofstream(control) << "fault none\naccept on\n";
  EXPECT_TRUE(eventually(answered));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(LIMIT), 0) << p.err();
  EXPECT_NE(p.err().find("--control: line 1: "), std::string::npos) << p.err();
  std::filesystem::remove(control);
}
