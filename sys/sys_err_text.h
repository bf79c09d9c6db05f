// SPDX-License-Identifier: MIT
// Writing the error text: every write is bounded by the buffer's size and
// leaves the text NUL-terminated.
#ifndef DOVI_SYS_ERR_TEXT_H
#define DOVI_SYS_ERR_TEXT_H

#include <cstddef>

// Replaces the text with msg, cut to fit.
void err_text_set(char *err_text, size_t err_size, const char *msg);
// Replaces the text with the runtime's message for the current errno.
void err_text_set_errno(char *err_text, size_t err_size);
// Appends msg after the text already there, cut to fit. A text with no
// terminator within err_size bytes counts as filling the buffer.
void err_text_append(char *err_text, size_t err_size, const char *msg);

#endif
