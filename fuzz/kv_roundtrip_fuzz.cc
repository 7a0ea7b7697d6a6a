// SPDX-License-Identifier: Apache-2.0
// Write-then-read round trips of the key-value file: whatever value is stored under a
// valid key reads back exactly, the other keys stay, and the file stays one line a key.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "kolv_sys.h"
#include "kvfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte: the key's length; then the key; the rest: the value.
  if (size < 1) return 0;
  const size_t klen = data[0] % 72;
  if (size < 1 + klen) return 0;
  // The C call takes C strings: each ends at its first NUL.
  std::string key(reinterpret_cast<const char*>(data + 1), klen);
  key = key.substr(0, key.find('\0'));
  std::string value(reinterpret_cast<const char*>(data + 1 + klen), size - 1 - klen);
  value = value.substr(0, value.find('\0'));

  // In memory: the quoted line parses back to the same key and value.
  std::string k, v;
  const std::string line = key + "=" + kolvsys::KvQuote(value);
  if (kolvsys::KvValidKey(key)) {
    if (line.find('\n') != std::string::npos) abort();
    if (!kolvsys::KvParseLine(line, &k, &v) || k != key || v != value) abort();
  }

  // On a file holding another key.
  const std::string path = kolvfuzz::TempDir() + "/roundtrip.conf";
  unlink(path.c_str());
  if (ORVACFileSetKeyValue(path.c_str(), "other", "kept", 0) != 0) abort();
  const int rc = ORVACFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), 0);
  if (!kolvsys::KvValidKey(key)) {
    if (rc != -1) abort();
    return 0;
  }
  if (rc != 0) abort();
  std::map<std::string, std::string> all;
  if (kolvsys::KvGetAll(path, &all) != 0) abort();
  if (all[key] != value) abort();
  if (key != "other" && all["other"] != "kept") abort();
  if (all.size() != (key == "other" ? 1u : 2u)) abort();
  return 0;
}
