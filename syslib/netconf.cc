// SPDX-License-Identifier: Apache-2.0
#include "netconf.h"

#include <cstdlib>
#include <sstream>

#include "ifname.h"
#include "kvcache.h"
#include "kvfile.h"

#ifndef KOLVSYS_DHCP6_SCRIPT
#define KOLVSYS_DHCP6_SCRIPT "/usr/libexec/kolvsys/dhclient6.script"
#endif
#ifndef KOLVSYS_DHCP_SCRIPT
#define KOLVSYS_DHCP_SCRIPT "/usr/libexec/kolvsys/udhcpc.script"
#endif

namespace kolvsys {

const char kNetConfPath[] = "/etc/kolvnet.conf";

int NetConf::Load(const std::string& path) {
  if (std::shared_ptr<const KvKeys> cached = KvCacheLookup(path)) {
    keys_ = std::move(cached);
    return 0;
  }
  auto keys = std::make_shared<KvKeys>();
  const int rc = KvGetAll(path, keys.get());
  if (rc != 0) return rc;
  keys_ = std::move(keys);
  return 0;
}

std::string NetConf::Get(const std::string& key, const std::string& def) const {
  auto it = keys_->find(key);
  return it == keys_->end() || it->second.empty() ? def : it->second;
}

IfConfig NetConf::Interface(const std::string& ifname) const {
  IfConfig c;
  c.proto = Get(ifname + "_proto", "dhcp");
  c.is_static = c.proto == "static";
  c.proto_known = c.is_static || c.proto == "dhcp";
  if (c.is_static) {
    c.ipaddr = Get(ifname + "_ipaddr", "");
    c.netmask = Get(ifname + "_netmask", "");
    c.gateway = Get(ifname + "_gateway", "");
  }
  return c;
}

std::string NetConf::DhcpClient() const { return Get("dhcp_client", "/sbin/udhcpc"); }
std::string NetConf::DhcpScript() const { return Get("dhcp_script", KOLVSYS_DHCP_SCRIPT); }
std::string NetConf::RunDir() const { return Get("run_dir", "/run/kolvsys"); }
std::string NetConf::ServicesRestart() const { return Get("services_restart", ""); }
std::string NetConf::StateDir() const { return Get("state_dir", "/var/lib/kolvsys"); }

bool NetConf::Ipv6Dhcp(const std::string& ifname) const {
  const IfConfig c = Interface(ifname);
  const bool dflt = IsWan(ifname) && c.proto_known && !c.is_static;
  return Get(ifname + "_ipv6", dflt ? "dhcp" : "off") == "dhcp" && dflt;
}
std::string NetConf::Dhcp6Client() const { return Get("dhcp6_client", "/sbin/dhclient"); }
std::string NetConf::Dhcp6Script() const { return Get("dhcp6_script", KOLVSYS_DHCP6_SCRIPT); }
std::string NetConf::LogFile() const { return Get("log_file", "/var/log/messages"); }

std::vector<std::string> NetConf::Interfaces() const {
  std::vector<std::string> names;
  auto add = [&names](const std::string& name) {
    if (!ValidIfname(name.c_str())) return;
    for (const std::string& n : names)
      if (n == name) return;
    names.push_back(name);
  };
  auto listed = keys_->find("interfaces");
  if (listed != keys_->end()) {
    std::istringstream words(listed->second);
    for (std::string name; words >> name;) add(name);
    return names;
  }
  const std::string suffix = "_proto";
  for (const auto& kv : *keys_) {
    const std::string& k = kv.first;
    if (k.size() > suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0)
      add(k.substr(0, k.size() - suffix.size()));
  }
  return names;
}

bool NetConf::IsWan(const std::string& ifname) const {
  return Get(ifname + "_role", "lan") == "wan";
}

int NetConf::DhcpProbeTimeoutMs() const {
  const std::string v = Get("dhcp_probe_timeout_ms", "");
  char* end = nullptr;
  long ms = v.empty() ? 0 : std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end || ms < 1 || ms > 60000) return 3000;
  return static_cast<int>(ms);
}

int NetConf::SwitchWatchS(std::string* bad) const {
  constexpr int kDefault = 45;
  auto it = keys_->find("switch_watch_s");
  if (it == keys_->end() || it->second.empty()) return kDefault;
  const std::string& v = it->second;
  if (v.size() <= 4 && v.find_first_not_of("0123456789") == std::string::npos) {
    const int s = std::stoi(v);
    if (s <= 3600) return s;
  }
  if (bad) *bad = v;
  return kDefault;
}

}  // namespace kolvsys
