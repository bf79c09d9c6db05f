// SPDX-License-Identifier: MIT
// Texts for the socket layer's error numbers on Windows (10000 and up), which
// the C runtime cannot name: a short description, then the constant's name
// and its number, as "connection refused (WSAECONNREFUSED 10061)". The texts
// are built in rather than asked of the system, whose message tables are
// localised and, under Wine, lack some of these numbers.
#ifndef DOVI_SYS_WSA_ERROR_TEXT_H
#define DOVI_SYS_WSA_ERROR_TEXT_H

#include <cstddef>

// Writes the text for e into buf, NUL-terminated within size bytes; a number
// the table does not know reads "socket error N".
void sys_wsa_error_text(int e, char *buf, size_t size);

#endif
