// SPDX-License-Identifier: Apache-2.0
// Which Host and Origin headers a request may carry: the server's own names only, so
// that a page of another site (cross-site post) or a rebound DNS name is refused.
#ifndef KOLV_HOST_HOST_CHECK_H_
#define KOLV_HOST_HOST_CHECK_H_

#include <set>
#include <string>
#include <vector>

namespace kolvhost {

class HostCheck {
 public:
  // `listen_addr` the bound address (IPv4 dotted or IPv6 without brackets), `port` the
  // bound port. A loopback or wildcard bind also accepts localhost, 127.0.0.1 and
  // [::1]. Each of `extra` is NAME or NAME:PORT (NAME alone: the bound port).
  // `scheme` is what an Origin must start with: "http", or "https" under TLS.
  HostCheck(const std::string& listen_addr, unsigned port, const std::vector<std::string>& extra,
            const std::string& scheme = "http");

  // True when `host` (a Host header value) names this server. An empty or missing
  // Host is refused.
  bool HostAllowed(const std::string& host) const;

  // True when `origin` (an Origin header value) is this server's scheme with an
  // allowed host.
  bool OriginAllowed(const std::string& origin) const;

 private:
  void Add(const std::string& name, unsigned port);
  std::set<std::string> allowed_;  // lower-case "name:port"
  std::string scheme_;             // "http://" or "https://"
};

}  // namespace kolvhost

#endif  // KOLV_HOST_HOST_CHECK_H_
