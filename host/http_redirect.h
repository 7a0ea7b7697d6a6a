// SPDX-License-Identifier: Apache-2.0
// Plain HTTP that only sends its clients to HTTPS (--redirect-http): every request is
// answered 308 to the same path on the TLS port, and the connection closed.
#ifndef KOLV_HOST_HTTP_REDIRECT_H_
#define KOLV_HOST_HTTP_REDIRECT_H_

#include <memory>
#include <string>
#include <vector>

#include "host_check.h"

struct MHD_Daemon;

namespace kolvhost {

class HttpRedirect {
 public:
  HttpRedirect() = default;
  ~HttpRedirect() { Stop(); }
  HttpRedirect(const HttpRedirect&) = delete;
  HttpRedirect& operator=(const HttpRedirect&) = delete;

  // Listens on `listen_addr` port `port` (0: any free one) and answers every request
  // with 308 to https://HOST:tls_port/TARGET: HOST is the request's Host name when
  // HostCheck's rules (the bound address, loopback names, `allow_hosts`) take it,
  // else the listen address. Returns 0, or -1 with `error`.
  int Start(const std::string& listen_addr, unsigned port, unsigned tls_port,
            const std::vector<std::string>& allow_hosts, std::string* error);
  void Stop();
  unsigned port() const { return bound_port_; }

  // The Location of a request with Host `host` (may be null) and raw target `target`.
  std::string Location(const char* host, const std::string& target) const;

 private:
  MHD_Daemon* daemon_ = nullptr;
  std::unique_ptr<HostCheck> host_check_;
  std::string default_host_;  // the listen address, bracketed when IPv6
  unsigned bound_port_ = 0, tls_port_ = 0;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_HTTP_REDIRECT_H_
