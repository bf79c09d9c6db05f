// SPDX-License-Identifier: MIT
// Copying a text into a fixed buffer: where it cuts, the terminator, and
// what is left untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sys/sys_copy_text.h"

TEST(copy_text, CutsAtTheBufferAndAlwaysTerminates) {
  const struct {
    const char *src;
    size_t size;
    const char *want;
    bool whole;
  } cases[] = {
      {"abc", 4, "abc", true},    // exactly fits with its terminator
      {"abc", 8, "abc", true},    //
      {"abcd", 4, "abc", false},  // one byte too long
      {"abc", 1, "", false},      // room for the terminator only
      {"", 1, "", true},          //
  };
  for (const auto &c : cases) {
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(sys_copy_text(buf, c.size, c.src), c.whole) << c.src << " in " << c.size;
    EXPECT_STREQ(buf, c.want) << c.src << " in " << c.size;
    // Nothing past the buffer's size is written.
    for (size_t i = c.size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'x') << c.src << " at " << i;
  }
}

TEST(copy_text, NothingIsWrittenIntoNoRoom) {
  char buf[2] = {'x', 'x'};
  EXPECT_FALSE(sys_copy_text(buf, 0, ""));
  EXPECT_EQ(buf[0], 'x');
}

TEST(copy_text, TextInsideTheBufferIsMovedDown) {
  char buf[16] = "0123456789";
  EXPECT_FALSE(sys_copy_text(buf, 5, buf + 3));
  EXPECT_EQ(std::string(buf), "3456");
  char again[16] = "0123456789";
  EXPECT_TRUE(sys_copy_text(again, sizeof again, again + 6));
  EXPECT_EQ(std::string(again), "6789");
}
