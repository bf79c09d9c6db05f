// SPDX-License-Identifier: MIT
// POSIX: dlopen and dlsym; the settings go in with setenv; the trace comes
// through an anonymous file in memory (memfd) that the library opens by its
// /proc name: a regular file, as the library requires of a trace path, that
// no directory ever shows.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "library_loader.h"

namespace dovi_query {

namespace {

void *g_handle = nullptr;
int g_trace_fd = -1;
off_t g_trace_read_at = 0;
off_t g_trace_given_back = 0;
constexpr off_t TRACE_GIVE_BACK = 1 << 20;

std::string dl_error_text() {
  const char *text = dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

bool set_environment(const char *name, const std::string &value, std::string *error) {
  if (setenv(name, value.c_str(), 1) != 0) {
    *error = std::string("cannot set ") + name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool library_open(const std::string &path, library_entry_points *out, std::string *loaded_from,
                  std::string *error) {
  library_close();
  // RTLD_NOW: a library with a missing symbol fails here, not in the middle
  // of a request. RTLD_LOCAL: nothing of it leaks into later loads.
  void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = dl_error_text();
    return false;
  }
  library_entry_points found;
  found.req = reinterpret_cast<req_fn>(dlsym(handle, "DOVIRA_api_req_netbar_lv"));
  found.req_ext = reinterpret_cast<req_ext_fn>(dlsym(handle, "DOVIRA_api_req_netbar_lv_ext"));
  if (found.req == nullptr || found.req_ext == nullptr) {
    *error = "it does not export DOVIRA_api_req_netbar_lv and DOVIRA_api_req_netbar_lv_ext";
    dlclose(handle);
    return false;
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(found.req), &info) != 0 && info.dli_fname != nullptr) {
    char resolved[PATH_MAX];
    *loaded_from = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
  } else {
    *loaded_from = path;
  }
  g_handle = handle;
  *out = found;
  return true;
}

void library_close() {
  if (g_handle != nullptr) dlclose(g_handle);
  g_handle = nullptr;
}

const char *library_search_name() { return DOVI_QUERY_LIBRARY_NAME; }

std::string executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

bool stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool trace_channel_open(std::string *setting, std::string *error) {
  g_trace_fd = memfd_create("dovi-query-trace", MFD_CLOEXEC);
  if (g_trace_fd < 0) {
    *error = std::string("cannot make a file in memory for the trace: ") + std::strerror(errno);
    return false;
  }
  g_trace_read_at = 0;
  g_trace_given_back = 0;
  *setting = "/proc/self/fd/" + std::to_string(g_trace_fd);
  return true;
}

long trace_channel_read(char *buf, size_t size) {
  if (g_trace_fd < 0) return -1;
  for (;;) {
    const ssize_t n = pread(g_trace_fd, buf, size, g_trace_read_at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    g_trace_read_at += n;
    // What was read is given back to the system a megabyte at a time, so a
    // long run holds only the trace it has not read yet.
    const off_t done = g_trace_read_at / TRACE_GIVE_BACK * TRACE_GIVE_BACK;
    if (done > g_trace_given_back) {
      fallocate(g_trace_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, g_trace_given_back,
                done - g_trace_given_back);
      g_trace_given_back = done;
    }
    return static_cast<long>(n);
  }
}

void trace_channel_close() {
  if (g_trace_fd >= 0) close(g_trace_fd);
  g_trace_fd = -1;
}

uint32_t current_thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void block_interrupts_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void exit_now(int status) { _exit(status); }

}  // namespace dovi_query
