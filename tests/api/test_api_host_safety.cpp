// SPDX-License-Identifier: MIT
// What a POSIX host can do to the library around a call: give it a trace
// target that blocks or breaks, or cancel a thread that is inside a call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "api/e2e_fixture.h"
#include "proto/req_exchange.h"

extern char **environ;

using namespace dovi_test;

namespace {

class host_safety_test : public e2e_test {};

struct host_run {
  bool hung = false;
  int status = -1;     // as waitpid gives it
  std::string output;  // the host's standard output
};

// Runs trace_host with `err_fd` as its standard error (-1: the test's own)
// for at most `limit_s` seconds; `while_running` runs meanwhile.
host_run run_trace_host(int err_fd, int limit_s, const std::function<void()> &while_running) {
  host_run r;
  int out[2];
  if (pipe(out) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string lib = library_path();
  const char *argv[] = {TRACE_HOST_PROGRAM, lib.c_str(), "4", "50", nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, TRACE_HOST_PROGRAM, &actions, nullptr,
                                  const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return r;
  }
  if (while_running) while_running();
  for (int waited = 0;; waited += 10) {
    const pid_t got = waitpid(pid, &r.status, WNOHANG);
    if (got == pid) break;
    if (waited >= limit_s * 1000) {
      r.hung = true;
      kill(pid, SIGKILL);
      waitpid(pid, &r.status, 0);
      break;
    }
    sleep_ms(10);
  }
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) r.output.append(buf, n);
  close(out[0]);
  return r;
}

std::string describe(const host_run &r) {
  if (r.hung) return "hung: " + r.output;
  if (WIFSIGNALED(r.status)) return "killed by signal " + std::to_string(WTERMSIG(r.status));
  return "exit " + std::to_string(WEXITSTATUS(r.status)) + ": " + r.output;
}

// A call in a thread of its own, made with pthreads so that the test can
// cancel it; the thread ends at the first cancellation point after the call.
struct cancellable_call {
  const loaded_library *lib = nullptr;
  std::atomic<bool> returned{false};
  int32_t rc = 0;
};

void *call_then_test_cancel(void *p) {
  auto *c = static_cast<cancellable_call *>(p);
  uint8_t reply[512];
  uint32_t reply_len = sizeof reply;
  char err[256];
  c->rc = c->lib->req(7, 42, "10.1.2.3", reply, &reply_len, err, sizeof err);
  c->returned = true;
  pthread_testcancel();
  return nullptr;
}

}  // namespace

// Each hostile target leaves the host's load quick, its calls working and
// the host alive.
TEST_F(host_safety_test, HostileTraceTargetsNeitherBlockNorKillTheHost) {
  set_env("DOVIRA_CONNECT_HEDGE_MS", "0");  // the gateway's connections are counted exactly
  auto &sim = start_sim();
  const std::string fifo = (conf_dir_.path() / "trace.fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  enum target { FIFO_NO_READER, FIFO_READER_LEFT, FIFO_NEVER_READ, STDERR_CLOSED, STDERR_FULL };
  struct row {
    const char *name;
    target kind;
  };
  const row rows[] = {
      {"a FIFO with no reader", FIFO_NO_READER},
      {"a FIFO whose reader left", FIFO_READER_LEFT},
      {"a FIFO never read", FIFO_NEVER_READ},
      {"stderr on a pipe with no reader", STDERR_CLOSED},
      {"stderr on a pipe never read", STDERR_FULL},
  };
  uint64_t calls = 0;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    int reader = -1;
    int err_fd = -1;
    std::function<void()> meanwhile;
    if (r.kind == FIFO_NO_READER || r.kind == FIFO_READER_LEFT || r.kind == FIFO_NEVER_READ) {
      set_env("DOVIRA_TRACE", fifo.c_str());
      if (r.kind != FIFO_NO_READER) reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
      if (r.kind == FIFO_READER_LEFT) {
        meanwhile = [&reader] {
          sleep_ms(50);
          char line[4096];
          (void)!read(reader, line, sizeof line);
          close(reader);
          reader = -1;
        };
      }
    } else {
      set_env("DOVIRA_TRACE", "stderr");
      int p[2];
      ASSERT_EQ(pipe(p), 0);
      err_fd = p[1];
      if (r.kind == STDERR_CLOSED) {
        close(p[0]);
      } else {
        reader = p[0];
      }
    }
    const host_run run = run_trace_host(err_fd, 20, meanwhile);
    if (err_fd >= 0) close(err_fd);
    if (reader >= 0) close(reader);
    EXPECT_TRUE(!run.hung && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << describe(run);
    calls += 200;
  }
  unset_env("DOVIRA_TRACE");
  EXPECT_EQ(sim.connections(), calls) << "every call of every host reached the gateway";
}

// A thread cancelled while it waits for a reply: its call runs to its end,
// releases its connection, and the next thread (which may be given the same
// thread handle) opens a connection of its own.
TEST_F(host_safety_test, ACancelledCallLeavesNoConnectionBehind) {
  set_env("SYS_SOCKET_TIMEOUT", "1");
  // A gateway of the test's own that takes the request and never answers.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(GATEWAY_PORT_NUMBER);
  inet_pton(AF_INET, gateway_.c_str(), &addr.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  load();
  const size_t baseline = settled_descriptors();

  cancellable_call a;
  a.lib = &lib_;
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, nullptr, call_then_test_cancel, &a), 0);
  pollfd pfd{listener, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  const int held = accept(listener, nullptr, nullptr);
  ASSERT_GE(held, 0);
  uint8_t head[4];
  pollfd hpfd{held, POLLIN, 0};
  ASSERT_EQ(poll(&hpfd, 1, 5000), 1);
  ASSERT_EQ(recv(held, head, sizeof head, MSG_WAITALL), 4) << "the request has arrived";
  pthread_cancel(t);
  void *result = nullptr;
  pthread_join(t, &result);
  close(held);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_TRUE(a.returned) << "the cancellation waited for the end of the call";
  EXPECT_EQ(a.rc, DOVI_ERR_RECV) << "the call ended as a reply that never came ends";
  EXPECT_TRUE(descriptors_settle_to(baseline))
      << "descriptors: " << open_descriptors() << ", before the call " << baseline;

  close(listener);
  auto &sim = start_sim();
  call_result next;
  std::thread([&] { next = call_ext(); }).join();
  EXPECT_EQ(next.rc, 0) << next.err;
  EXPECT_EQ(sim.connections(), 1u) << "the next thread opened its own connection";
}
