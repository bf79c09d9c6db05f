// SPDX-License-Identifier: MIT
// A host whose trace target may be hostile (a FIFO, a full or broken pipe on
// standard error): it loads the library with the environment it was given
// and makes THREADS x CALLS calls. The caller bounds its run.
//
// Usage: trace_host LIBRARY THREADS CALLS. Exits 0 when the load took less
// than LOAD_LIMIT_MS and every call returned 0; 1 when a call failed; 2 when
// the load was slow; 3 when the scene could not be set up.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

using req_fn = int32_t (*)(int32_t, uint32_t, const char *, uint8_t *, uint32_t *, char *,
                           uint32_t);

constexpr int64_t LOAD_LIMIT_MS = 3000;
constexpr int THREADS_MAX = 16;

req_fn g_req = nullptr;
int g_calls = 0;
std::atomic<int> g_failed{0};

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void *caller(void *) {
  for (int i = 0; i < g_calls; ++i) {
    uint8_t reply[512];
    uint32_t reply_len = sizeof reply;
    char err[256];
    if (g_req(7, 42, "10.1.2.3", reply, &reply_len, err, sizeof err) != 0) ++g_failed;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stdout, "usage: trace_host LIBRARY THREADS CALLS\n");
    return 3;
  }
  const int threads = std::atoi(argv[2]);
  g_calls = std::atoi(argv[3]);
  if (threads < 1 || threads > THREADS_MAX || g_calls < 1) return 3;

  const int64_t start = now_ms();
  void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  const int64_t load_ms = now_ms() - start;
  if (lib == nullptr) return 3;
  g_req = reinterpret_cast<req_fn>(dlsym(lib, "DOVIRA_api_req_netbar_lv"));
  if (g_req == nullptr) return 3;

  pthread_t t[THREADS_MAX];
  for (int i = 0; i < threads; ++i) {
    if (pthread_create(&t[i], nullptr, caller, nullptr) != 0) return 3;
  }
  for (int i = 0; i < threads; ++i) pthread_join(t[i], nullptr);
  const int64_t calls_ms = now_ms() - start - load_ms;
  // Standard output is the test's own channel; standard error may be the
  // hostile target.
  std::fprintf(stdout, "load_ms=%lld calls_ms=%lld failed=%d\n", static_cast<long long>(load_ms),
               static_cast<long long>(calls_ms), g_failed.load());
  if (load_ms >= LOAD_LIMIT_MS) return 2;
  return g_failed.load() == 0 ? 0 : 1;
}
