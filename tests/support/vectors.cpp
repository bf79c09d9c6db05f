// SPDX-License-Identifier: MIT
#include "support/vectors.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace dovi_test {

// Splits a test data file into rows of words; a file that cannot be opened throws instead of
// looking like one with no cases.
std::vector<vector_line> read_vectors(const std::string &file_name) {
  const std::string path = std::string(DOVI_TEST_DATA_DIR) + "/" + file_name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<vector_line> out;
  std::string line;
  int no = 0;
  while (std::getline(in, line)) {
    // Counted before any line is skipped, so line_no matches the file.
    ++no;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream cols(line);
    vector_line v{no, {}};
    for (std::string c; cols >> c;) v.cols.push_back(c);
    // Drops lines holding only white space, which are not empty() above.
    if (!v.cols.empty()) out.push_back(v);
  }
  return out;
}

}  // namespace dovi_test
