// SPDX-License-Identifier: Apache-2.0
// The network configuration, /etc/kolvnet.conf (same syntax as the key-value file).
#ifndef KOLV_SYSLIB_NETCONF_H_
#define KOLV_SYSLIB_NETCONF_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kolvsys {

extern const char kNetConfPath[];  // "/etc/kolvnet.conf"

struct IfConfig {
  std::string proto;                     // <if>_proto as written; "dhcp" when absent
  bool is_static = false;                // proto "static"
  bool proto_known = true;               // proto "dhcp" or "static"
  std::string ipaddr, netmask, gateway;  // static only; dotted IPv4, gateway optional
};

class NetConf {
 public:
  // Reads the file; a missing file gives the defaults. 0 or -errno.
  int Load(const std::string& path = kNetConfPath);

  IfConfig Interface(const std::string& ifname) const;

  std::string DhcpClient() const;       // dhcp_client, default "/sbin/udhcpc"
  std::string DhcpScript() const;       // dhcp_script, default: the installed script
  std::string RunDir() const;           // run_dir, default "/run/kolvsys"
  int DhcpProbeTimeoutMs() const;       // dhcp_probe_timeout_ms, default 3000 (1..60000)
  std::string ServicesRestart() const;  // services_restart, default none
  std::string StateDir() const;         // state_dir, default "/var/lib/kolvsys"

  // switch_watch_s: how long a MAC switch of a DHCP interface waits for a lease before it
  // is reverted; 0 turns the watch off. Default 45, range 0..3600; another value gives
  // the default and, when `bad` is given, the value as written into it.
  int SwitchWatchS(std::string* bad = nullptr) const;

  // The appliance's interfaces: `interfaces` (names separated by blanks), else every
  // interface that has an <if>_proto key, in name order. Invalid names are left out.
  std::vector<std::string> Interfaces() const;
  bool IsWan(const std::string& ifname) const;  // <if>_role is "wan" (default "lan")
  std::string LogFile() const;                  // log_file, default "/var/log/messages"

  // IPv6 of a DHCP WAN interface: <if>_ipv6 "dhcp" (default for a DHCP WAN) or "off"
  // (default otherwise); an other value is off.
  bool Ipv6Dhcp(const std::string& ifname) const;
  std::string Dhcp6Client() const;  // dhcp6_client, default "/sbin/dhclient"
  std::string Dhcp6Script() const;  // dhcp6_script, default: the installed script

 private:
  std::string Get(const std::string& key, const std::string& def) const;
  // The file's keys, shared with the read cache while it holds them (no copy).
  std::shared_ptr<const std::map<std::string, std::string>> keys_ =
      std::make_shared<const std::map<std::string, std::string>>();
};

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_NETCONF_H_
