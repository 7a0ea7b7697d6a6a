// SPDX-License-Identifier: Apache-2.0
// The login body and the session cookie on any input: a body the parser takes holds a
// user name and a password within their bounds, and a refusal's message does not
// depend on the password; a Cookie header never yields a value outside
// [0-9a-f]{1,128} and never opens a session that the server made.
#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "access.h"
#include "envelope.h"
#include "sessions.h"

namespace {

bool Hex(const std::string& s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  std::string user, password, message;
  const int code = kolvhost::ParseLoginBody(input, &user, &password, &message);
  if (code == 0) {
    if (user.empty() || user.size() > 64 || password.empty() || password.size() > 1024) abort();
  } else if (code != kolvhost::kErrBadJson && code != kolvhost::kErrBadEnvelope) {
    abort();
  } else {
    Json::Value root;
    std::string ignored;
    if (kolvhost::ParseStrictJson(input, &root, &ignored) && root.isObject() &&
        root["password"].isString()) {
      // The body as the writer spells it, and again with another password of the same
      // length, get the same refusal: the message cannot quote the password (which may
      // well be a word of the message). Skipped where the spelling changes the answer.
      const std::string same = kolvhost::WriteJson(root);
      std::string other = root["password"].asString();
      for (char& c : other) c = c == 'x' ? 'y' : 'x';
      root["password"] = other;
      const std::string changed = kolvhost::WriteJson(root);
      std::string u, pw, same_message, changed_message;
      kolvhost::ParseLoginBody(same, &u, &pw, &same_message);
      kolvhost::ParseLoginBody(changed, &u, &pw, &changed_message);
      if (same_message == message && changed_message != same_message) abort();
    }
  }

  // The input as a Cookie header, against a store holding one session.
  static kolvhost::SessionStore* store = [] {
    auto* s = new kolvhost::SessionStore(kolvhost::SessionOptions());
    std::string token;
    if (s->Create("admin", &token).empty()) abort();
    return s;
  }();
  const std::string value = kolvhost::CookieValue(input, kolvhost::kSessionCookie);
  if (!value.empty() && !Hex(value)) abort();
  kolvhost::SessionStore::Session session;
  if (store->Lookup(value, &session)) abort();  // 256 random bits are not guessed
  return 0;
}
