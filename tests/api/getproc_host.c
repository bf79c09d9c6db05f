/* SPDX-License-Identifier: MIT */
/*
 * A Windows host that uses nothing of the socket layer itself: it links only
 * kernel32 and the C runtime, sets the gateway with SetEnvironmentVariableW
 * after the runtime has taken its copy of the environment, finds both
 * functions with GetProcAddress through the header's pointer types, and
 * unloads and loads the library again for every cycle. ws2_32 is loaded by
 * the library alone, so only a library that keeps it loaded survives the
 * reloads (under Wine, a reloaded ws2_32 fails every socket with 10038).
 *
 * The stack pointer is read around the calls of each cycle: the pointer
 * types must leave it where it was, which holds only when their calling
 * convention is the library's.
 *
 *   getproc_host DLL SIMULATOR
 *
 * starts SIMULATOR on a loopback address of its own (port 5692, extra value
 * 7), runs 100 cycles and exits 0 when every call of every cycle got an
 * accepted reply and left the stack pointer in place.
 */
#include <windows.h>

#include <dovi_client_api.h>
#include <stdio.h>
#include <string.h>

#define CYCLES 100
#define SIM_EXTRA 7

#define READ_ESP(v) __asm__ volatile("movl %%esp, %0" : "=r"(v))

/* A Unix path (as under Wine) with back-slashes, on the current drive. */
static void native_path(const char *in, char *out, size_t size) {
  size_t i;
  for (i = 0; in[i] != '\0' && i + 1 < size; ++i) out[i] = in[i] == '/' ? '\\' : in[i];
  out[i] = '\0';
}

static HANDLE start_simulator(const char *program, const char *address) {
  char command[1024];
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  char path[512];
  native_path(program, path, sizeof path);
  snprintf(command, sizeof command, "\"%s\" --listen %s:5692 --extra %d --duration 120 --quiet",
           path, address, SIM_EXTRA);
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (!CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
    fprintf(stderr, "cannot start %s: error %lu\n", command, GetLastError());
    return NULL;
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

/* One cycle: load, two calls through the pointer types, unload. Returns the
 * number of accepted calls; *moved is how far the stack pointer moved. */
static int cycle(const wchar_t *dll, long *moved, char *err_text) {
  HMODULE lib = LoadLibraryW(dll);
  DOVIRA_api_req_netbar_lv_fn req;
  DOVIRA_api_req_netbar_lv_ext_fn req_ext;
  uint8_t reply[REPLY_BODY_MAX];
  uint32_t reply_len = sizeof reply;
  int32_t extra = 0;
  uint32_t extra_len = 0;
  uintptr_t before, after;
  int accepted = 0;
  if (lib == NULL) {
    snprintf(err_text, ERR_TEXT_MIN, "LoadLibrary failed with error %lu", GetLastError());
    return 0;
  }
  /* GetProcAddress hands back a generic function pointer; going through
   * void * restores the real type without a warning. */
  req = (DOVIRA_api_req_netbar_lv_fn)(void *)GetProcAddress(lib, "DOVIRA_api_req_netbar_lv");
  req_ext =
      (DOVIRA_api_req_netbar_lv_ext_fn)(void *)GetProcAddress(lib, "DOVIRA_api_req_netbar_lv_ext");
  if (req == NULL || req_ext == NULL) {
    snprintf(err_text, ERR_TEXT_MIN, "exports not found");
    FreeLibrary(lib);
    return 0;
  }
  READ_ESP(before);
  req(1001, 42, "10.1.2.3", reply, &reply_len, err_text, ERR_TEXT_MIN);
  if (err_text[0] == '\0') ++accepted;
  if (accepted == 1) {
    reply_len = sizeof reply;
    req_ext(1002, 43, "10.1.2.4", reply, &reply_len, err_text, ERR_TEXT_MIN, &extra, &extra_len);
    if (err_text[0] == '\0' && extra == SIM_EXTRA && extra_len == 4) ++accepted;
  }
  READ_ESP(after);
  *moved = (long)(before - after);
  FreeLibrary(lib);
  return accepted;
}

int main(int argc, char **argv) {
  wchar_t dll[512];
  wchar_t gateway[64];
  char path[512];
  char err_text[ERR_TEXT_MIN];
  HANDLE sim;
  char address[32];
  int i, correct = 0, moved_cycles = 0, reported = 0, tries;
  long moved = 0;
  const DWORD pid = GetCurrentProcessId();
  if (argc != 3) {
    fprintf(stderr, "usage: getproc_host DLL SIMULATOR\n");
    return 2;
  }
  native_path(argv[1], path, sizeof path);
  MultiByteToWideChar(CP_UTF8, 0, path, -1, dll, 512);
  /* Runs beside other tests: an address of its own. */
  snprintf(address, sizeof address, "127.%lu.%lu.%lu", 100 + pid % 100, 1 + GetTickCount() % 250,
           1 + pid / 100 % 250);
  MultiByteToWideChar(CP_UTF8, 0, address, -1, gateway, 64);
  /* The runtime has its copy of the environment by now: only a library that
   * reads the process environment sees this. */
  _putenv("DOVIRA_GATEWAY_HOST=127.0.0.1");
  SetEnvironmentVariableW(L"DOVIRA_GATEWAY_HOST", gateway);
  SetEnvironmentVariableW(L"SYS_SOCKET_TIMEOUT", L"2");

  sim = start_simulator(argv[2], address);
  if (sim == NULL) return 2;
  /* The simulator takes a moment to listen; the first cycle waits for it. */
  for (tries = 0; tries < 100; ++tries) {
    if (cycle(dll, &moved, err_text) == 2) break;
    Sleep(100);
  }

  for (i = 0; i < CYCLES; ++i) {
    const int accepted = cycle(dll, &moved, err_text);
    if (accepted == 2) ++correct;
    if (accepted != 2 && reported++ < 5) printf("cycle %d: %s\n", i, err_text);
    if (moved != 0) ++moved_cycles;
    if (GetModuleHandleW(L"dovi_client_api.dll") != NULL) {
      printf("cycle %d: the library is still loaded after FreeLibrary\n", i);
      break;
    }
  }
  TerminateProcess(sim, 0);
  WaitForSingleObject(sim, 10000);
  CloseHandle(sim);

  printf("cycles with both calls accepted: %d of %d\n", correct, CYCLES);
  printf("cycles whose calls moved the stack pointer: %d\n", moved_cycles);
  printf("ws2_32 loaded after the last FreeLibrary: %s\n",
         GetModuleHandleW(L"ws2_32.dll") != NULL ? "yes" : "no");
  return correct == CYCLES && moved_cycles == 0 ? 0 : 1;
}
