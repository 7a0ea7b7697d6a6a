// SPDX-License-Identifier: Apache-2.0
// The backend test against libkolvsys: a veth pair in the test's own network namespace,
// its address read from sysfs, the network configuration in /etc/kolvnet.conf.
#include <fstream>

#include "macclone_backend.h"
#include "sandbox.h"

namespace macclone_backend {

const char* Name() { return "real"; }

std::string MakeInterface(const std::string& ifname, bool up, bool manual) {
  kolvtest::MakeWritable("/etc");
  kolvtest::PutFile(
      "/etc/kolvnet.conf",
      ifname + "_proto=\"" + (manual ? "static" : "dhcp") + "\"\n" +
          (manual ? ifname + "_ipaddr=\"192.0.2.1\"\n" + ifname + "_netmask=\"255.255.255.0\"\n"
                  : std::string()));
  const std::string cmd = "ip link add " + ifname +
                          " address 02:00:00:00:00:99 type veth peer name kolvpeer0"
                          " && ip link set kolvpeer0 up && ip link set " +
                          ifname + (up ? " up" : " down");
  if (kolvtest::Sh(cmd) != 0) return "cannot make the veth pair: " + cmd;
  return "";
}

void RemoveInterface(const std::string& ifname) {
  kolvtest::Sh("ip link del " + ifname + " 2>/dev/null");
}

std::string InterfaceMac(const std::string& ifname) {
  std::ifstream in("/sys/class/net/" + ifname + "/address");
  std::string mac;
  std::getline(in, mac);
  return mac;
}

void RefuseAddress(const std::string&) {}

}  // namespace macclone_backend
