// SPDX-License-Identifier: Apache-2.0
// kolv-netctl boot (boot.h). On an appliance the MAC the hardware comes up with is the
// factory MAC; the clone setting of the MAC clone module is applied here, before any
// DHCP frame leaves.
#include "boot.h"

#include <fcntl.h>
#include <net/if.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "clone.h"
#include "dhcp_client.h"
#include "netconf.h"
#include "netif.h"
#include "services.h"
#include "supervise.h"
#include "switch_watch.h"
#include "util.h"

namespace kolvsys {
namespace {

// A change of the interface's MAC announces itself by gratuitous ARP, so that the LAN's
// hosts learn it at once.
int SetArpNotify(const std::string& ifname, std::string* path) {
  *path = "/proc/sys/net/ipv4/conf/" + ifname + "/arp_notify";
  UniqueFd fd(open(path->c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) return -errno;
  const int rc = WriteAll(fd.get(), "1\n");
  return rc != 0 ? rc : fd.Close();
}

// The MAC that `ifname` takes at boot from its clone setting and factory MAC, the
// decision logged; false when it keeps the one it has.
bool BootMac(const std::string& ifname, const CloneSetting& clone, const uint8_t current[6],
             uint8_t mac[6]) {
  const char* name = ifname.c_str();
  if (!clone.value.empty() && ParseMacText(clone.value, mac)) {
    LogAt(LOG_INFO, "%s: cloning is on: using the stored clone MAC %s", name,
          MacColon(mac).c_str());
    return true;
  }
  const std::string why =
      clone.value.empty() ? "cloning is off"
                          : "the stored clone MAC " + Shown(clone.value) + " is not a MAC address";
  const int priority = clone.value.empty() ? LOG_INFO : LOG_WARNING;
  const std::string file = FactoryMacFile(ifname);
  const std::string text = ReadFactoryMac(file);
  if (ParseMacText(text, mac)) {
    LogAt(priority, "%s: %s; using the factory MAC %s", name, why.c_str(), MacColon(mac).c_str());
    return true;
  }
  std::string unreadable;
  if (file.empty())
    unreadable = "its name gives no factory MAC file";
  else if (text.empty())
    unreadable = "the factory MAC file " + file + " is unreadable";
  else
    unreadable = "the factory MAC " + Shown(text) + " in " + file + " is not a MAC address";
  LogAt(LOG_WARNING, "%s: %s and %s; leaving its MAC %s as it is", name, why.c_str(),
        unreadable.c_str(), MacColon(current).c_str());
  return false;
}

int BootInterface(const NetConf& conf, const std::string& ifname) {
  const char* name = ifname.c_str();
  if (if_nametoindex(name) == 0) return LogErrno(-ENODEV, "%s: no such interface; skipped", name);
  const std::string run_dir = conf.RunDir();
  RunLock lock(run_dir);
  if (lock.rc() != 0)
    return LogErrno(lock.rc(), "%s: cannot lock %s/lock: %m", name, run_dir.c_str());
  int failed = 0;
  const auto note = [&failed](int rc) {
    if (rc != 0 && failed == 0) failed = rc;
  };
  // A second boot finds them running.
  note(StopWatcher(run_dir, ifname));
  note(StopClient(run_dir, ifname));
  LinkState link;
  int rc = GetLinkState(ifname, &link);
  if (rc != 0) return LogErrno(rc, "%s: cannot read the interface: %m", name);
  CloneSetting clone;
  if ((rc = ReadCloneSetting(ifname, &clone)) != 0) {
    note(LogErrno(rc, "%s: cannot read %s in %s: %m; taking cloning as off", name,
                  CloneKey(ifname).c_str(), kCloneConfPath));
    clone = CloneSetting();
  }
  uint8_t mac[6];
  const bool set_mac = BootMac(ifname, clone, link.hwaddr, mac);
  if (!set_mac) std::memcpy(mac, link.hwaddr, 6);

  const IfConfig c = conf.Interface(ifname);
  BootSwitchPlan plan;
  if (c.proto_known && !c.is_static) note(BootSwitch(conf, ifname, clone, mac, &plan));
  if (!plan.reverted) {
    // The MAC changes with the link down: many drivers refuse it while up.
    if ((rc = SetLinkUp(ifname, false)) != 0)
      note(LogErrno(rc, "%s: cannot take the link down: %m", name));
    else if (set_mac && std::memcmp(mac, link.hwaddr, 6) != 0 && (rc = SetHwAddr(ifname, mac)) != 0)
      note(LogErrno(rc, "%s: cannot set the MAC %s: %m", name, MacColon(mac).c_str()));
  }
  std::string arp_notify;
  if ((rc = SetArpNotify(ifname, &arp_notify)) != 0)
    note(LogErrno(rc, "%s: cannot turn on %s: %m", name, arp_notify.c_str()));
  note(UpLocked(conf, ifname));
  if (plan.resume) note(SpawnWatcher(conf, ifname));
  return failed;
}

}  // namespace

int Boot() {
  NetConf conf;
  int rc = conf.Load();
  if (rc != 0) return LogErrno(rc, "boot: cannot read %s: %m", kNetConfPath);
  std::vector<std::string> order;
  for (const std::string& name : conf.Interfaces())
    if (conf.Interface(name).is_static) order.push_back(name);
  for (const std::string& name : conf.Interfaces())
    if (!conf.Interface(name).is_static) order.push_back(name);
  if (order.empty()) LogAt(LOG_WARNING, "boot: %s configures no interface", kNetConfPath);
  int failed = 0;
  for (const std::string& name : order)
    if (BootInterface(conf, name) != 0) ++failed;
  if (failed == 0) return 0;
  LogError("boot: %d of %zu interfaces failed", failed, order.size());
  return -EIO;
}

}  // namespace kolvsys
