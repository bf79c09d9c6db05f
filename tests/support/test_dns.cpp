// SPDX-License-Identifier: MIT
#include "support/test_dns.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dovi_test {

namespace {

std::string env_or_empty(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Every nameserver line of the resolver configuration names addr, and there
// is at least one.
bool resolver_names_only(const std::string &path, const std::string &addr) {
  std::ifstream in(path);
  std::string line;
  int servers = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key;
    std::string value;
    words >> key >> value;
    if (key != "nameserver") continue;
    if (value != addr) return false;
    ++servers;
  }
  return servers > 0;
}

}  // namespace

bool test_dns_from_env(test_dns *dns) {
  dns->addr = env_or_empty("DOVI_TEST_DNS_ADDR");
  dns->name = env_or_empty("DOVI_TEST_DNS_NAME");
  dns->control = env_or_empty("DOVI_TEST_DNS_CONTROL");
  dns->count = env_or_empty("DOVI_TEST_DNS_COUNT");
  if (dns->addr.empty() || dns->name.empty() || dns->control.empty() || dns->count.empty()) {
    return false;
  }
  std::string resolv = env_or_empty("DOVI_TEST_DNS_RESOLV");
  if (resolv.empty()) resolv = "/etc/resolv.conf";
  if (resolv != "checked-by-the-namespace" && !resolver_names_only(resolv, dns->addr)) {
    std::fprintf(stderr, "%s does not name %s alone: aborting\n", resolv.c_str(),
                 dns->addr.c_str());
    std::abort();
  }
  return true;
}

void test_dns_set(const test_dns &dns, const std::string &mode) {
  const std::string tmp = dns.control + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << mode << "\n";
  }
  // Windows' rename does not replace a file: the old one goes first, and the
  // server keeps its mode while no control file is there.
  if (std::rename(tmp.c_str(), dns.control.c_str()) != 0) {
    std::remove(dns.control.c_str());
    std::rename(tmp.c_str(), dns.control.c_str());
  }
}

int test_dns_queries(const test_dns &dns) {
  std::ifstream in(dns.count);
  int n = -1;
  in >> n;
  return n;
}

}  // namespace dovi_test
