// SPDX-License-Identifier: Apache-2.0
#include "dhcp6.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "atomic_file.h"
#include "exec.h"
#include "ipv6.h"
#include "netif.h"
#include "supervise.h"
#include "util.h"

namespace kolvsys {
namespace {

std::string PidFile(const std::string& run_dir, const std::string& ifname) {
  return run_dir + "/dhclient6." + ifname + ".pid";
}
std::string LeaseFile(const std::string& run_dir, const std::string& ifname) {
  return run_dir + "/dhclient6." + ifname + ".leases";
}

// True when `pid` is the client started for `pid_file`: argv[0] "dhclient" (or a path
// to it) and "-pf PID_FILE" among its arguments.
bool IsClient6(pid_t pid, const std::string& pid_file) {
  return RunsWith(pid, "dhclient", "-pf", pid_file);
}

// dhclient's lease file with only its DUID: `default-duid "\000\003...";`, every byte
// octal-escaped.
std::string DuidLeaseText(const std::vector<uint8_t>& duid) {
  std::string s = "default-duid \"";
  char buf[8];
  for (uint8_t b : duid) {
    std::snprintf(buf, sizeof buf, "\\%03o", b);
    s += buf;
  }
  return s + "\";\n";
}

}  // namespace

pid_t RunningClient6(const std::string& run_dir, const std::string& ifname) {
  const std::string pid_file = PidFile(run_dir, ifname);
  return PidFromFile(pid_file, [&pid_file](pid_t pid) { return IsClient6(pid, pid_file); });
}

int StopClient6(const std::string& run_dir, const std::string& ifname) {
  const std::string pid_file = PidFile(run_dir, ifname);
  if (const pid_t pid = RunningClient6(run_dir, ifname); pid != 0) {
    const int rc = StopProcess(
        pid, [&pid_file](pid_t p) { return IsClient6(p, pid_file); }, "DHCPv6 client of " + ifname);
    if (rc != 0) return rc;
  }
  unlink(pid_file.c_str());
  return ClearLease6(ifname, run_dir);
}

int PrepareIPv6(const NetConf& conf, const std::string& ifname) {
  if (!conf.Ipv6Dhcp(ifname)) return 0;
  bool flapped = false;
  return RenewIPv6Identity(ifname, &flapped);
}

int StartClient6(const NetConf& conf, const std::string& ifname) {
  if (!conf.Ipv6Dhcp(ifname)) return 0;
  const std::string client = conf.Dhcp6Client(), script = conf.Dhcp6Script();
  if (access(client.c_str(), X_OK) != 0) {
    LogAt(LOG_WARNING, "%s: no DHCPv6 client at %s (dhcp6_client): IPv6 stays off", ifname.c_str(),
          client.c_str());
    return 0;
  }
  const std::string run_dir = conf.RunDir();
  const std::string pid_file = PidFile(run_dir, ifname);
  NetCardInfo info;
  int rc = GetInfo(ifname, &info);
  if (rc != 0) return LogErrno(rc, "cannot read %s for its DHCPv6 client: %m", ifname.c_str());
  const std::vector<uint8_t> duid = DuidLL(info.abHwAddr);
  const std::string leases = LeaseFile(run_dir, ifname);
  if ((rc = ReplaceFileAtomic(leases, DuidLeaseText(duid), 0644)) != 0)
    return LogErrno(rc, "cannot write %s: %m", leases.c_str());
  // -N -P: an address and a delegated prefix; -D LL: DUID-LL should the file be lost;
  // the link-local address may still be tentative after the link came up.
  const std::vector<std::string> argv = {"dhclient",
                                         "-6",
                                         "-N",
                                         "-P",
                                         "-d",
                                         "-q",  // after -d, which turns it off
                                         "-D",
                                         "LL",
                                         "-sf",
                                         script,
                                         "-pf",
                                         pid_file,
                                         "-lf",
                                         leases,
                                         "-cf",
                                         "/dev/null",
                                         "--dad-wait-time",
                                         "10",
                                         ifname};
  SpawnOptions opts;
  opts.output_file = run_dir + "/dhclient6." + ifname + ".log";
  opts.new_session = true;
  opts.env.push_back("KOLVSYS_RUN_DIR=" + run_dir);
  if (!std::getenv("PATH")) opts.env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  rc = StartService(
      client, argv, opts, pid_file, [&pid_file](pid_t p) { return IsClient6(p, pid_file); },
      "DHCPv6 client " + client + " on " + ifname);
  if (rc != 0) return rc;
  LogAt(LOG_INFO, "%s: DHCPv6 client started with DUID %s (DUID-LL of %s)", ifname.c_str(),
        DuidText(duid).c_str(), MacColon(info.abHwAddr).c_str());
  return 0;
}

}  // namespace kolvsys
