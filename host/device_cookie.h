// SPDX-License-Identifier: Apache-2.0
// Device cookies (OWASP's scheme against lockout): after a successful login the
// browser gets a long-lived cookie signed for that user with a secret of this host, so
// that guesses from other clients, even behind the same address, do not hold it back.
#ifndef KOLV_HOST_DEVICE_COOKIE_H_
#define KOLV_HOST_DEVICE_COOKIE_H_

#include <chrono>
#include <string>

namespace kolvhost {

constexpr const char* kDeviceCookie = "kolv_device";
constexpr unsigned kDeviceCookieDays = 180;

// Reads the 32-byte secret (64 hex digits) of file `path`, or makes one at random when
// the file is missing (mode 0600, synced). Refuses a symbolic link, a file that is not
// regular, one that its group or others may read or write, and a garbled one. Returns
// true with `secret` (raw bytes) and `created` set, or false with `error`.
bool LoadOrCreateDeviceSecret(const std::string& path, std::string* secret, bool* created,
                              std::string* error);

using WallClock = std::chrono::system_clock::time_point (*)();

class DeviceCookies {
 public:
  // Without a secret (empty) no cookie is issued and none is valid.
  explicit DeviceCookies(std::string secret, WallClock clock = std::chrono::system_clock::now)
      : secret_(std::move(secret)), clock_(clock) {}
  bool enabled() const { return !secret_.empty(); }

  // A new cookie value for `user`: a random nonce, its expiry and HMAC-SHA256 over the
  // user, the nonce and the expiry (112 hex digits). Empty when disabled.
  std::string Issue(const std::string& user) const;

  // The nonce of cookie value `value` when it was issued by this host for `user` and
  // has not expired; else empty. Constant time in the signature.
  std::string Check(const std::string& value, const std::string& user) const;

 private:
  std::string Sign(const std::string& user, const std::string& nonce_expiry) const;
  std::string secret_;
  WallClock clock_;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_DEVICE_COOKIE_H_
