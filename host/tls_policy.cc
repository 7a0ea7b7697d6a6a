// SPDX-License-Identifier: Apache-2.0
#include "tls_policy.h"

#include <gnutls/gnutls.h>

namespace kolvhost {

bool CheckTlsPriority(const std::string& priority, std::string* error) {
  gnutls_priority_t cache = nullptr;
  const char* err_pos = nullptr;
  const int rc = gnutls_priority_init(&cache, priority.c_str(), &err_pos);
  if (rc == GNUTLS_E_SUCCESS) {
    gnutls_priority_deinit(cache);
    return true;
  }
  *error = "bad TLS priority string";
  if (rc == GNUTLS_E_INVALID_REQUEST && err_pos) {
    std::string at(err_pos);
    at = at.substr(0, at.find(':'));
    *error += ": GnuTLS fails at \"" + at + "\"";
  } else {
    *error += std::string(": ") + gnutls_strerror(rc);
  }
  return false;
}

}  // namespace kolvhost
