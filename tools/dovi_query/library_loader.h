// SPDX-License-Identifier: MIT
// What dovi-query needs from the operating system, one implementation file
// per platform: setting the library's environment before it loads, loading
// the shared library and finding its two entry points, and two facts about
// the running program.
#ifndef DOVI_TOOLS_QUERY_LIBRARY_LOADER_H
#define DOVI_TOOLS_QUERY_LIBRARY_LOADER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "dovi_client_api.h"

namespace dovi_query {

using req_fn = decltype(&DOVIRA_api_req_netbar_lv);
using req_ext_fn = decltype(&DOVIRA_api_req_netbar_lv_ext);

struct library_entry_points {
  req_fn req = nullptr;
  req_ext_fn req_ext = nullptr;
};

// Sets an environment variable for this process. The library reads its
// settings when it is loaded, so this must run before library_open.
bool set_environment(const char *name, const std::string &value, std::string *error);

// Loads the library from path (a file path, or a bare file name that the
// system's own search resolves) and looks up both entry points. On success
// *loaded_from names the file the system actually loaded.
bool library_open(const std::string &path, library_entry_points *out, std::string *loaded_from,
                  std::string *error);
// Unloads the library opened last (runs its unload steps); harmless when none is.
void library_close();

// The bare file name under which the system's search finds the library.
const char *library_search_name();

// The running program's own file, or empty when the system will not say.
std::string executable_path();

// True when standard error is a terminal (progress lines go there).
bool stderr_is_terminal();

// A channel for the library's trace: *setting is the DOVIRA_TRACE value that
// makes the library write into it. Where the platform allows it, this is a
// file in memory that no directory shows; elsewhere, a temporary file that
// trace_channel_close removes. Either way a regular file, which the library
// has written each line into before it goes on.
bool trace_channel_open(std::string *setting, std::string *error);
// What was written since the last read, without waiting: the byte count
// (> 0), 0 when nothing new is there, -1 when the channel is gone.
long trace_channel_read(char *buf, size_t size);
void trace_channel_close();

// The calling thread's number as the library's trace gives it (tid=).
uint32_t current_thread_id();
// Keeps Ctrl-C away from the calling thread, so that it reaches the main
// thread, and a wait inside the library is never cut short by it.
void block_interrupts_in_this_thread();
// Ends the process at once: no exit handlers, no unload of the library
// (whose calls may still be running on other threads).
[[noreturn]] void exit_now(int status);

}  // namespace dovi_query

#endif
