// SPDX-License-Identifier: Apache-2.0
#include "password_policy.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <unordered_set>

#ifndef KOLV_COMMON_PASSWORDS
#error KOLV_COMMON_PASSWORDS must name the list of common passwords
#endif

namespace kolvhost {
namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

size_t Utf8Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || c >= 0x80; }

// `s` without the digits, blanks and signs at its two ends.
std::string Core(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && !IsLetter(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && !IsLetter(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The shortest string that `s` is a repetition of (s itself when none).
std::string Unit(const std::string& s) {
  for (size_t n = 1; n <= s.size() / 2; ++n) {
    if (s.size() % n != 0) continue;
    bool repeats = true;
    for (size_t i = n; i < s.size() && repeats; ++i) repeats = s[i] == s[i - n];
    if (repeats) return s.substr(0, n);
  }
  return s;
}

}  // namespace

const char* CommonPasswordsFile() { return KOLV_COMMON_PASSWORDS; }

bool CheckNewPassword(const std::string& password, std::string* reason,
                      const std::string& list_file) {
  if (password.empty()) {
    *reason = "the password is empty";
    return false;
  }
  if (Utf8Chars(password) < kMinPasswordChars) {
    *reason = "the password is shorter than " + std::to_string(kMinPasswordChars) + " characters";
    return false;
  }
  std::ifstream in(list_file);
  if (!in) {
    *reason = "cannot read the list of common passwords " + list_file + ": " +
              std::strerror(errno) + " (Debian package john-data)";
    return false;
  }
  std::unordered_set<std::string> common;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.compare(0, 2, "#!") == 0) continue;
    common.insert(Lower(line));
  }
  const std::string lower = Lower(password), core = Core(lower), unit = Unit(lower);
  if (common.count(lower)) {
    *reason = "the password is on the list of common passwords";
  } else if (!core.empty() && common.count(core)) {
    *reason = "the password is a common password with digits or signs added";
  } else if (unit.size() < lower.size() && (unit.size() <= 4 || common.count(unit))) {
    *reason = "the password is a short string repeated";
  } else {
    return true;
  }
  return false;
}

}  // namespace kolvhost
