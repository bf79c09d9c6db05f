// SPDX-License-Identifier: MIT
// A host that leaves while its threads are inside requests: it loads the
// library, starts eight threads that call it against a gateway that reads
// each request and holds its reply, waits until every request has arrived,
// and calls exit(0) from the main thread. exit() runs the library's unload
// step while those threads are still waiting for their replies. Meanwhile
// the gateway lets the held requests go and turns every further one away at
// once, so that the callers go on connecting, registering and releasing
// while the unload runs.
//
// Usage: exit_host ADDRESS LIBRARY. Exits 0 on the way the test expects,
// 2 to 4 when the scene could not be set up.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using req_fn = int32_t (*)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *, char *,
                           uint32_t);

constexpr int CALLERS = 8;
constexpr int CALLS_PER_THREAD = 20;
constexpr int SETUP_WAIT_MS = 20000;
constexpr int CHURN_MS = 30000;

req_fn g_req = nullptr;
int g_listener = -1;
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
int g_held = -1;  // requests held, once the gateway has them all or gave up

void *caller(void *) {
  for (int i = 0; i < CALLS_PER_THREAD; ++i) {
    uint8_t reply[512];
    uint32_t reply_len = sizeof reply;
    char err[256];
    g_req(7, 42, "10.1.2.3", reply, &reply_len, err, sizeof err);
  }
  return nullptr;
}

// The gateway: connections complete in the listen backlog; each is accepted
// and its request's first bytes read, so that its caller is known to be
// waiting for the reply.
int hold_requests(int listener, int *held) {
  int seen = 0;
  for (int waited = 0; seen < CALLERS && waited < SETUP_WAIT_MS;) {
    pollfd pfd{listener, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) {
      waited += 100;
      continue;
    }
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    pollfd cpfd{c, POLLIN, 0};
    uint8_t head[4];
    if (poll(&cpfd, 1, SETUP_WAIT_MS) == 1 && recv(c, head, sizeof head, MSG_WAITALL) == 4) {
      held[seen++] = c;
    } else {
      close(c);
    }
  }
  return seen;
}

void *gateway(void *) {
  int held[CALLERS];
  const int n = hold_requests(g_listener, held);
  pthread_mutex_lock(&g_mutex);
  g_held = n;
  pthread_cond_signal(&g_cond);
  pthread_mutex_unlock(&g_mutex);
  // The end of each held request comes while the main thread exits.
  for (int i = 0; i < n; ++i) close(held[i]);
  for (int waited = 0; waited < CHURN_MS;) {
    pollfd pfd{g_listener, POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) {
      waited += 100;
      continue;
    }
    const int c = accept(g_listener, nullptr, nullptr);
    if (c >= 0) close(c);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: exit_host ADDRESS LIBRARY\n");
    return 2;
  }
  setenv("DOVIRA_GATEWAY_HOST", argv[1], 1);
  setenv("SYS_SOCKET_TIMEOUT", "30", 1);
  setenv("SYS_CONF_PATH", "/nonexistent", 1);

  const int listener = g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5692);
  inet_pton(AF_INET, argv[1], &addr.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listener, CALLERS * 2) != 0) {
    std::perror("gateway");
    return 3;
  }

  void *lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  g_req = reinterpret_cast<req_fn>(dlsym(lib, "DOVIRA_api_req_netbar_lv"));
  if (g_req == nullptr) return 3;

  for (int i = 0; i < CALLERS; ++i) {
    pthread_t t;
    if (pthread_create(&t, nullptr, caller, nullptr) != 0) return 3;
    pthread_detach(t);
  }
  pthread_t gw;
  if (pthread_create(&gw, nullptr, gateway, nullptr) != 0) return 3;
  pthread_detach(gw);
  pthread_mutex_lock(&g_mutex);
  while (g_held < 0) pthread_cond_wait(&g_cond, &g_mutex);
  const int held = g_held;
  pthread_mutex_unlock(&g_mutex);
  if (held != CALLERS) {
    std::fprintf(stderr, "not every request reached the gateway\n");
    return 4;
  }
  std::exit(0);
}
