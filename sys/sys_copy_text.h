// SPDX-License-Identifier: MIT
// Copying a text into a fixed buffer.
#ifndef DOVI_SYS_COPY_TEXT_H
#define DOVI_SYS_COPY_TEXT_H

#include <cstddef>
#include <cstring>

// Copies src into dst's size bytes, cut to size - 1 bytes and always
// terminated (nothing is written when size is 0). True when the whole text
// fitted. src may lie inside dst's buffer.
inline bool sys_copy_text(char *dst, size_t size, const char *src) {
  if (size == 0) return false;
  const size_t n = strnlen(src, size - 1);
  const bool whole = src[n] == '\0';
  std::memmove(dst, src, n);
  dst[n] = '\0';
  return whole;
}

#endif
