// SPDX-License-Identifier: Apache-2.0
// KOLVNetIFGetClone, and the clone key and factory MAC rules of the MAC clone module
// (macclone_handler.cpp: MakeCloneKey, LoadData), for the boot, the switch watch and the
// status module.
#include "clone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kvcache.h"
#include "kvfile.h"
#include "netif.h"
#include "util.h"

namespace kolvsys {
namespace {

constexpr const char kMacFilePrefix[] = "/proc/sys/kernel/kolv_mac_address";
constexpr size_t kKeySize = 20;  // the module's key and value buffers

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const char kCloneConfPath[] = "/etc/kolvinfo.conf";

std::string CloneKey(const std::string& ifname) {
  char key[kKeySize];
  std::snprintf(key, sizeof key, "macclone_%s", ifname.c_str());
  return key;
}

std::string FactoryMacFile(const std::string& ifname) {
  const char* digits = ifname.c_str() + (ifname.size() < 3 ? ifname.size() : 3);
  errno = 0;
  long long number = std::strtoll(digits, nullptr, 10);
  const bool parsed = errno != ERANGE;
  if (number < LLONG_MAX) ++number;
  if (!parsed || number < INT_MIN || number > INT_MAX) return "";
  return kMacFilePrefix + std::to_string(number);
}

std::string ReadFactoryMac(const std::string& path) {
  if (path.empty()) return "";
  // A file that the read cache holds (a copy on a local filesystem, unchanged) is not
  // read again; a sysctl is never held (procfs's times say nothing of its value).
  KvReadStart start;
  if (const std::shared_ptr<const std::string> held = KvCacheLookupText(path, &start)) return *held;
  // What fgets puts into 13 bytes: up to 12 bytes, to the first newline (kept); the
  // text ends at a NUL. One read, no stdio buffer: the file is a sysctl.
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return "";
  struct stat st {};
  const bool may_keep = fstat(fd.get(), &st) == 0 && KvCacheMayKeep(st, start);
  char buf[12];
  size_t got = 0;
  bool failed = false;
  while (got < sizeof buf) {
    const ssize_t n = read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    if (n <= 0) break;
    const void* nl = std::memchr(buf + got, '\n', static_cast<size_t>(n));
    got += static_cast<size_t>(n);
    if (nl) {
      got = static_cast<size_t>(static_cast<const char*>(nl) - buf) + 1;
      break;
    }
  }
  std::string text(buf, strnlen(buf, got));
  if (text.size() != 12) text.clear();
  struct statfs fs {};
  if (may_keep && !failed && fstatfs(fd.get(), &fs) == 0)
    KvCacheOfferText(path, std::make_shared<const std::string>(text), st,
                     static_cast<long>(fs.f_type), start);
  return text;
}

int ReadCloneSetting(const std::string& ifname, CloneSetting* out) {
  CloneSetting s;
  const int rc = KvGet(kCloneConfPath, CloneKey(ifname), &s.value, &s.stored);
  if (rc != 0) return rc;
  *out = std::move(s);
  return 0;
}

int WriteCloneSetting(const std::string& ifname, const std::string& value) {
  return KvSet(kCloneConfPath, CloneKey(ifname), value);
}

int GetClone(const std::string& ifname, KOLVNetIFClone* clone) {
  CloneSetting s;
  const int rc = ReadCloneSetting(ifname, &s);
  if (rc != 0) return rc;
  std::memset(clone, 0, sizeof *clone);
  const std::string key = CloneKey(ifname);
  std::memcpy(clone->szKey, key.data(), key.size());
  // As ORVACFileGetKeyValue fills the module's buffer: cut to 19 bytes.
  std::memcpy(clone->szValue, s.value.data(), std::min(s.value.size(), sizeof clone->szValue - 1));
  clone->blStored = s.stored ? 1 : 0;
  const std::string factory = ReadFactoryMac(FactoryMacFile(ifname));
  std::memcpy(clone->szFactoryMac, factory.data(), factory.size());
  return 0;
}

bool ParseMacText(std::string_view text, uint8_t mac[6]) {
  const bool colons = text.size() == 17;
  if (text.size() != 12 && !colons) return false;
  uint8_t out[6];
  for (size_t i = 0; i < 6; ++i) {
    const size_t at = colons ? 3 * i : 2 * i;
    if (colons && i > 0 && text[at - 1] != ':') return false;
    const int hi = HexDigit(text[at]), lo = HexDigit(text[at + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  static const uint8_t kZero[6] = {};
  if ((out[0] & 1) != 0 || std::memcmp(out, kZero, 6) == 0) return false;
  std::memcpy(mac, out, 6);
  return true;
}

}  // namespace kolvsys

extern "C" int KOLVNetIFGetClone(const char* ifname, int flags, KOLVNetIFClone* clone) {
  using namespace kolvsys;
  if (!clone || flags != 0 || !ValidIfname(ifname)) return ErrorResult(EINVAL);
  try {
    const int rc = GetClone(ifname, clone);
    return rc == 0 ? 0 : ErrorResult(-rc);
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}
