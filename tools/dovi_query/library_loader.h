// SPDX-License-Identifier: MIT
// What dovi-query needs from the operating system, one implementation file
// per platform: setting the library's environment before it loads, loading
// the shared library and finding its two entry points, and two facts about
// the running program.
#ifndef DOVI_TOOLS_QUERY_LIBRARY_LOADER_H
#define DOVI_TOOLS_QUERY_LIBRARY_LOADER_H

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

}  // namespace dovi_query

#endif
