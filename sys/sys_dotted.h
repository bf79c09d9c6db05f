// SPDX-License-Identifier: MIT
// The dotted text of an IPv4 address, built by hand: every request writes
// the gateway's address this way, and the C library's formatted output
// costs more than the rest of the step together.
#ifndef DOVI_SYS_DOTTED_H
#define DOVI_SYS_DOTTED_H

#include <cstddef>
#include <cstdint>

// Room for "255.255.255.255" and its terminator.
constexpr size_t SYS_DOTTED_SIZE = 16;

// Writes the address (network byte order) as four decimal numbers joined by
// dots, without leading zeros, NUL-terminated; returns its length (7 to 15).
int sys_dotted_ipv4(uint32_t ip_net, char out[SYS_DOTTED_SIZE]);

#endif
