// SPDX-License-Identifier: Apache-2.0
// The JSON forms that the status module's answers share: MACs, addresses, times and
// text fields.
#ifndef KOLV_NETSTATUS_ANSWER_H_
#define KOLV_NETSTATUS_ANSWER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "kolv_webapi.h"

namespace netstatus {

// 12 lower-case hex digits, the form the MAC clone API takes.
std::string MacText(const uint8_t mac[6]);

// An address as text: `family` AF_INET (4 bytes) or AF_INET6 (16 bytes).
std::string AddrText(int family, const uint8_t* addr);
// The same; null when it is all zero (none).
Json::Value AddrOrNull(int family, const uint8_t* addr);

// Unix seconds; null for 0 (not recorded).
Json::Value TimeOrNull(int64_t t);

// A text field of `size` bytes, NUL-terminated unless it fills them.
std::string FieldText(const char* field, size_t size);

}  // namespace netstatus

#endif  // KOLV_NETSTATUS_ANSWER_H_
