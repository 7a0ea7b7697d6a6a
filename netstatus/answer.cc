// SPDX-License-Identifier: Apache-2.0
#include "answer.h"

#include <arpa/inet.h>

#include <cstring>

namespace netstatus {

std::string MacText(const uint8_t mac[6]) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(12, '0');
  for (size_t i = 0; i < 6; ++i) {
    out[2 * i] = kHex[mac[i] >> 4];
    out[2 * i + 1] = kHex[mac[i] & 15];
  }
  return out;
}

std::string AddrText(int family, const uint8_t* addr) {
  char buf[INET6_ADDRSTRLEN];
  return inet_ntop(family, addr, buf, sizeof buf);
}

Json::Value AddrOrNull(int family, const uint8_t* addr) {
  const size_t n = family == AF_INET ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (addr[i]) return AddrText(family, addr);
  return Json::Value();
}

Json::Value TimeOrNull(int64_t t) { return t ? Json::Value(Json::Int64(t)) : Json::Value(); }

std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

}  // namespace netstatus
