// SPDX-License-Identifier: MIT
// White space as the C locale's isspace has it, without the locale: the
// server file's separators and the blanks atoi skips.
#ifndef DOVI_SYS_SPACE_H
#define DOVI_SYS_SPACE_H

inline bool sys_is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

#endif
