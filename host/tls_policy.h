// SPDX-License-Identifier: Apache-2.0
// What the host offers over TLS: the protocol versions and cipher suites, as a GnuTLS
// priority string.
#ifndef KOLV_HOST_TLS_POLICY_H_
#define KOLV_HOST_TLS_POLICY_H_

#include <string>

namespace kolvhost {

// TLS 1.2 and 1.3 only, AEAD suites with forward secrecy (no CBC, no SHA-1 MAC or
// signature, no RSA key exchange), the server's order first.
constexpr const char* kDefaultTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-RSA:-SHA1:-AES-128-CBC:-AES-256-CBC:"
    "-CAMELLIA-128-CBC:-CAMELLIA-256-CBC:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1:"
    "%SERVER_PRECEDENCE";

// The Strict-Transport-Security value of every answer over TLS.
constexpr const char* kHstsValue = "max-age=31536000";

// True when GnuTLS accepts `priority`; else false with `error` set to one line that
// names where it fails.
bool CheckTlsPriority(const std::string& priority, std::string* error);

}  // namespace kolvhost

#endif  // KOLV_HOST_TLS_POLICY_H_
