// SPDX-License-Identifier: Apache-2.0
// The host's own TLS key and self-signed certificate, made at first start in its state
// folder and kept there (--tls-self-signed).
#ifndef KOLV_HOST_TLS_IDENTITY_H_
#define KOLV_HOST_TLS_IDENTITY_H_

#include <string>
#include <vector>

namespace kolvhost {

constexpr const char* kTlsKeyFile = "tls-key.pem";
constexpr const char* kTlsCertFile = "tls-cert.pem";

// The certificate's subjectAltNames: `listen_addr` (unless a wildcard), 127.0.0.1,
// localhost, this machine's host name and each of `extra`, without repeats. An IP
// literal (IPv6 with or without brackets) is an IP name, anything else a DNS name.
std::vector<std::string> TlsNames(const std::string& listen_addr,
                                  const std::vector<std::string>& extra);

// True when `name` may be a subjectAltName: an IP literal or a DNS name (letters,
// digits, '-' and '.', labels of 1-63, at most 253 in all).
bool ValidTlsName(const std::string& name);

// Reads DIR/tls-key.pem and DIR/tls-cert.pem as PEM. When the key is missing, makes a
// new ECDSA P-256 key (mode 0600) and a certificate signed by it for `names`; when only
// the certificate is missing or does not belong to the key, makes a certificate for the
// key. Each file is written beside its place, synced and renamed over it. Refuses a key
// that is a symbolic link, not a regular file, not mode 0600, unreadable or garbled.
// Returns true with both PEM texts and `made` ("" when nothing was made, else what was
// made in words), or false with one line in `error`.
bool LoadOrCreateTlsIdentity(const std::string& dir, const std::vector<std::string>& names,
                             std::string* cert_pem, std::string* key_pem, std::string* made,
                             std::string* error);

}  // namespace kolvhost

#endif  // KOLV_HOST_TLS_IDENTITY_H_
