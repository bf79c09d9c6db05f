// SPDX-License-Identifier: MIT
// The dotted text of an IPv4 address, built and read by hand: every request
// writes the gateway's address this way and reads it back, and the C
// library's formatted output and number parsing cost more than the rest of
// the step together.
#ifndef DOVI_SYS_DOTTED_H
#define DOVI_SYS_DOTTED_H

#include <cstddef>
#include <cstdint>

// Room for "255.255.255.255" and its terminator.
constexpr size_t SYS_DOTTED_SIZE = 16;

// Writes the address (network byte order) as four decimal numbers joined by
// dots, without leading zeros, NUL-terminated; returns its length (7 to 15).
int sys_dotted_ipv4(uint32_t ip_net, char out[SYS_DOTTED_SIZE]);

// Reads text in the form above (four decimal numbers up to 255 without
// leading zeros, nothing else) into *ip_net (network byte order); false,
// with *ip_net untouched, for any other text.
bool sys_read_dotted(const char *text, uint32_t *ip_net);

// inet_addr's value for text (network byte order). Text in the form above
// (four decimal numbers up to 255 without leading zeros, nothing else) is
// read here, where inet_addr would give the same value at several times the
// cost; any other text goes to the platform's inet_addr.
uint32_t sys_addr_value(const char *text);

#endif
