// SPDX-License-Identifier: Apache-2.0
// A DHCP server for tests: dnsmasq in a network namespace of its own, behind one end
// of a veth pair of the test's namespace. It serves only the MACs of its hosts file.
#ifndef KOLV_TESTS_SUPPORT_DHCP_SERVER_H_
#define KOLV_TESTS_SUPPORT_DHCP_SERVER_H_

#include <sys/types.h>

#include <string>

namespace kolvtest {

class DhcpServer {
 public:
  struct Options {
    std::string interface;  // the veth end that the server's namespace takes over
    std::string address;    // its address there, as CIDR ("10.99.0.1/24")
    std::string range;      // dnsmasq's --dhcp-range ("10.99.0.50,10.99.0.99,255.255.255.0,10m")
    std::string hostsFile;  // "MAC,IP" lines; re-read on Reload()
    std::string leaseFile;
    std::string logFile = {};  // not empty: every DHCP packet logged there (--log-dhcp)
  };

  DhcpServer() = default;
  DhcpServer(const DhcpServer&) = delete;
  DhcpServer& operator=(const DhcpServer&) = delete;
  ~DhcpServer() { Stop(); }

  // Starts the server and returns once it listens on port 67: "" on success, else why
  // it could not.
  std::string Start(const Options& options);

  // Makes it re-read its hosts file.
  bool Reload();

  // Stops it and waits for it; nothing when it does not run.
  void Stop();

  pid_t pid() const { return pid_; }

  static constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

 private:
  pid_t pid_ = -1;
};

}  // namespace kolvtest

#endif  // KOLV_TESTS_SUPPORT_DHCP_SERVER_H_
