// SPDX-License-Identifier: Apache-2.0
#include "device_cookie.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "accounts.h"
#include "durable_file.h"
#include "sessions.h"
#include "util.h"

namespace kolvhost {
namespace {

constexpr size_t kSecretBytes = 32;
constexpr size_t kNonceHex = 32, kExpiryHex = 16, kMacHex = 64;

std::string Hex(const unsigned char* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

bool FromHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    for (char c : {hex[i], hex[i + 1]}) {
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else
        return false;
    }
    *out += static_cast<char>(v);
  }
  return true;
}

}  // namespace

bool LoadOrCreateDeviceSecret(const std::string& path, std::string* secret, bool* created,
                              std::string* error) {
  *created = false;
  const kolvsys::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid() && errno == ENOENT) {
    std::string raw(kSecretBytes, '\0');
    if (getrandom(raw.data(), raw.size(), 0) != static_cast<ssize_t>(raw.size())) {
      *error = "device cookie secret: no random bytes: " + std::string(std::strerror(errno));
      return false;
    }
    std::string text = Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size()) + "\n";
    // A temporary file left is a killed start's (one host per state folder); the secret
    // is made once, never in place of one that is there.
    kolvsys::RemoveStaleTemps(path);
    kolvsys::ReplaceOptions options;
    options.mode = 0600;
    options.create_only = true;
    const int rc = WriteHostFile(path, text, options);
    explicit_bzero(text.data(), text.size());
    if (rc != 0) {
      *error = "device cookie secret " + path + ": " + std::strerror(-rc);
      explicit_bzero(raw.data(), raw.size());
      return false;
    }
    *secret = raw;
    explicit_bzero(raw.data(), raw.size());
    *created = true;
    return true;
  }
  if (!fd.valid()) {
    *error = "device cookie secret " + path + ": " +
             (errno == ELOOP ? "a symbolic link (give the file itself)" : std::strerror(errno));
    return false;
  }
  struct stat st {};
  char buf[2 * kSecretBytes + 2] = {};
  ssize_t n = -1;
  if (fstat(fd.get(), &st) != 0) {
    *error = "device cookie secret " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = "device cookie secret " + path + ": not a regular file";
  } else if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    *error = "device cookie secret " + path + ": its group or others may read it (chmod 600)";
  } else {
    n = read(fd.get(), buf, sizeof buf);
  }
  if (n < 0) return false;
  std::string text(buf, static_cast<size_t>(n));
  explicit_bzero(buf, sizeof buf);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const bool ok = text.size() == 2 * kSecretBytes && FromHex(text, secret);
  explicit_bzero(text.data(), text.size());
  if (!ok)
    *error = "device cookie secret " + path + ": not 64 hex digits (remove it: a new one is made)";
  return ok;
}

std::string DeviceCookies::Sign(const std::string& user, const std::string& nonce_expiry) const {
  // The user's length first, so that no other user and nonce give the same bytes.
  const std::string data = std::to_string(user.size()) + ":" + user + nonce_expiry;
  unsigned char mac[32];
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, secret_.data(), secret_.size(), data.data(), data.size(),
                       mac) != 0)
    return "";
  return Hex(mac, sizeof mac);
}

std::string DeviceCookies::Issue(const std::string& user) const {
  if (!enabled()) return "";
  const std::string nonce = RandomHex(kNonceHex / 2);
  if (nonce.empty()) return "";
  const auto expiry =
      std::chrono::duration_cast<std::chrono::seconds>(
          (clock_() + std::chrono::hours(24 * kDeviceCookieDays)).time_since_epoch())
          .count();
  char e[kExpiryHex + 1];
  std::snprintf(e, sizeof e, "%016" PRIx64, static_cast<uint64_t>(expiry));
  const std::string mac = Sign(user, nonce + e);
  return mac.empty() ? "" : nonce + e + mac;
}

std::string DeviceCookies::Check(const std::string& value, const std::string& user) const {
  if (!enabled() || value.size() != kNonceHex + kExpiryHex + kMacHex) return "";
  const std::string nonce_expiry = value.substr(0, kNonceHex + kExpiryHex);
  if (!ConstantTimeEqual(Sign(user, nonce_expiry), value.substr(kNonceHex + kExpiryHex))) return "";
  const uint64_t expiry = std::strtoull(value.substr(kNonceHex, kExpiryHex).c_str(), nullptr, 16);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
  if (now < 0 || static_cast<uint64_t>(now) >= expiry) return "";
  return value.substr(0, kNonceHex);
}

}  // namespace kolvhost
