// SPDX-License-Identifier: MIT
// dovi-query --show-config: the settings and the server table as the library
// reads them, told with the library's own reader and table (the tool links
// the library's internals for this), and every problem of sys_svr.conf by
// its line.
#ifndef DOVI_TOOLS_QUERY_CONFIG_H
#define DOVI_TOOLS_QUERY_CONFIG_H

#include <string>
#include <vector>

namespace dovi_query {

// One problem of the file, as "sys_svr.conf:LINE: what is wrong" says it.
struct conf_problem {
  int line = 0;
  std::string what;
};

// Writes the report for the environment in force to out; returns the exit
// status: 1 for a problem (a setting that makes every request fail, a file
// that cannot be opened or does not read cleanly), and with strict also for
// a warning (a value read otherwise than it is written), else 0.
int show_config(bool strict, std::string *out);

}  // namespace dovi_query

#endif
