// SPDX-License-Identifier: MIT
// A host that leaves while one of its threads goes on calling, with short
// pauses between the calls, so that exit() mostly finds no request in
// flight: the unload then closes the trace and deletes the locks, and the
// thread's next call comes late. The trace goes to a file; the gateway
// address has nothing listening, so every call is refused at once.
//
// Usage: late_call_host ADDRESS LIBRARY, where ADDRESS "-" picks a loopback
// address of its own. Exits 0 from exit() (a sanitizer report or a crash
// gives another status), 3 when the scene could not be set up.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using req_fn = int32_t (*)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *, char *,
                           uint32_t);

constexpr int CALLS_MAX = 100000;

req_fn g_req = nullptr;

void pause_us(long us) {
  timespec ts{0, us * 1000};
  nanosleep(&ts, nullptr);
}

void *caller(void *) {
  for (int i = 0; i < CALLS_MAX; ++i) {
    uint8_t reply[512];
    uint32_t reply_len = sizeof reply;
    char err[256];
    g_req(7, 42, "10.1.2.3", reply, &reply_len, err, sizeof err);
    pause_us(50 + i % 7 * 100);
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: late_call_host ADDRESS LIBRARY\n");
    return 3;
  }
  const unsigned salt = static_cast<unsigned>(getpid());
  std::string address = argv[1];
  if (address == "-") {
    address = "127." + std::to_string(100 + salt % 100) + "." + std::to_string(salt / 100 % 250) +
              "." + std::to_string(1 + salt / 25000 % 250);
  }
  char trace_path[] = "/tmp/dovi-late-call-XXXXXX";
  const int trace_fd = mkstemp(trace_path);
  if (trace_fd < 0) return 3;
  close(trace_fd);
  setenv("DOVIRA_GATEWAY_HOST", address.c_str(), 1);
  setenv("DOVIRA_TRACE", trace_path, 1);
  setenv("SYS_SOCKET_TIMEOUT", "1", 1);
  setenv("SYS_CONF_PATH", "/nonexistent", 1);

  void *lib = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  // The library holds the file open; nothing is left behind.
  unlink(trace_path);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  g_req = reinterpret_cast<req_fn>(dlsym(lib, "DOVIRA_api_req_netbar_lv"));
  if (g_req == nullptr) return 3;
  pthread_t t;
  if (pthread_create(&t, nullptr, caller, nullptr) != 0) return 3;
  pthread_detach(t);
  // A few calls first; each run leaves at another point of a call or pause.
  pause_us(5000 + salt % 16 * 700);
  std::exit(0);
}
