// SPDX-License-Identifier: Apache-2.0
// The module's parser of an `arp -nD` line, built from the module's own source (it is
// file-local there), fed as the module feeds it: the first line, at most 99 bytes.
#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

// The parser logs its refusals; a fuzz run must not flood the system log.
#define syslog(...) ((void)0)
#include "macclone_handler.cpp"
#undef syslog

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char line[100];
  std::memset(line, 0, sizeof line);
  size_t n = 0;
  while (n < size && n < sizeof line - 1) {
    line[n] = static_cast<char>(data[n]);
    if (line[n++] == '\n') break;  // fgets stops after the newline
  }
  char digits[13];
  std::memset(digits, 0, sizeof digits);
  if (GetMACFromArpLine(line, digits) == 0) {
    if (std::strlen(digits) != 12) abort();
    for (char c : std::string(digits))
      if (!IsHexDigit(c)) abort();
  }
  return 0;
}
