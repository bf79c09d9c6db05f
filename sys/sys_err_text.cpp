// SPDX-License-Identifier: MIT
#include "sys/sys_err_text.h"

#include <cstring>

#include "sys/sys_copy_text.h"
#include "sys/sys_platform.h"

// Replaces or extends a caller's error text within its buffer; a null buffer makes each call do
// nothing.
void err_text_set(char *err_text, size_t err_size, const char *msg) {
  if (err_text == nullptr) return;
  sys_copy_text(err_text, err_size, msg);
}

void err_text_set_errno(char *err_text, size_t err_size) {
  if (err_text == nullptr) return;
  sys_error_message(sys_errno(), err_text, err_size);
}

void err_text_append(char *err_text, size_t err_size, const char *msg) {
  if (err_text == nullptr || err_size == 0) return;
  size_t used = strnlen(err_text, err_size);
  if (used == err_size) {
    // With used equal to err_size, sys_copy_text would get size 0 and write nothing, so the last
    // byte is given up here.
    err_text[err_size - 1] = '\0';
    return;
  }
  sys_copy_text(err_text + used, err_size - used, msg);
}
