// SPDX-License-Identifier: Apache-2.0
#include "host_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace kolvhost {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool IsLoopbackOrAny(const std::string& addr) {
  in_addr a4;
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
    const uint32_t h = ntohl(a4.s_addr);
    return (h >> 24) == 127 || h == 0;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6);
  return false;
}

// Splits "name[:port]" / "[v6][:port]"; `port` stays as given when there is none.
bool SplitHostPort(const std::string& text, std::string* name, unsigned* port) {
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return false;
    *name = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    const auto colon = text.find(':');
    *name = text.substr(0, colon);
    rest = colon == std::string::npos ? "" : text.substr(colon);
  }
  if (name->empty() || name->find_first_of(" \t/@?#") != std::string::npos) return false;
  if (rest.empty()) return true;
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  unsigned p = 0;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    p = p * 10 + (rest[i] - '0');
  }
  if (p == 0 || p > 65535) return false;
  *port = p;
  return true;
}

}  // namespace

HostCheck::HostCheck(const std::string& listen_addr, unsigned port,
                     const std::vector<std::string>& extra, const std::string& scheme)
    : scheme_(scheme + "://") {
  const bool v6 = listen_addr.find(':') != std::string::npos;
  Add(v6 ? "[" + listen_addr + "]" : listen_addr, port);
  if (IsLoopbackOrAny(listen_addr)) {
    Add("localhost", port);
    Add("127.0.0.1", port);
    Add("[::1]", port);
  }
  for (const std::string& e : extra) {
    std::string name;
    unsigned p = port;
    if (SplitHostPort(e, &name, &p)) Add(name, p);
  }
}

void HostCheck::Add(const std::string& name, unsigned port) {
  allowed_.insert(Lower(name) + ":" + std::to_string(port));
}

bool HostCheck::HostAllowed(const std::string& host) const {
  std::string name;
  unsigned port = scheme_ == "https://" ? 443 : 80;  // a Host without a port names the default port
  if (!SplitHostPort(host, &name, &port)) return false;
  return allowed_.count(Lower(name) + ":" + std::to_string(port)) > 0;
}

bool HostCheck::OriginAllowed(const std::string& origin) const {
  if (Lower(origin.substr(0, scheme_.size())) != scheme_) return false;
  std::string rest = origin.substr(scheme_.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  return HostAllowed(rest);
}

}  // namespace kolvhost
