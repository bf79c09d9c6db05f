// SPDX-License-Identifier: MIT
// Reads the known-answer vector files of tests/data: one case per line,
// white-space-separated columns, '#' lines are comments.
#ifndef DOVI_TESTS_SUPPORT_VECTORS_H
#define DOVI_TESTS_SUPPORT_VECTORS_H

#include <string>
#include <vector>

namespace dovi_test {

struct vector_line {
  int line_no;
  std::vector<std::string> cols;
};

std::vector<vector_line> read_vectors(const std::string &file_name);

}  // namespace dovi_test

#endif
