// SPDX-License-Identifier: Apache-2.0
// ORVAServiceStopBeforeIPChange, KOLVNetSetCard1, ORVANetService and `kolv-netctl up` /
// `down`: each interface's configuration applied, a static address or its DHCP client
// (dhcp_client.h). The calls serialize on RUN_DIR/lock. A MAC switch of a DHCP interface
// (the stop, then the client started again with another MAC or clone setting) is watched
// (switch_watch.h).
#include "services.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "dhcp_client.h"
#include "exec.h"
#include "netconf.h"
#include "netif.h"
#include "supervise.h"
#include "switch_watch.h"
#include "util.h"

namespace kolvsys {
namespace {

bool ParseIPv4(const std::string& text, in_addr* out) {
  return inet_pton(AF_INET, text.c_str(), out) == 1;
}

bool IsZero(const uint8_t* a) { return !a[0] && !a[1] && !a[2] && !a[3]; }

// A static interface: the record's address when it has one, else the configured one.
int ApplyStatic(const NetConf& conf, const std::string& ifname, const NetCardInfo* record) {
  in_addr addr{}, mask{}, gw{};
  if (record && !IsZero(record->abIPv4Addr)) {
    std::memcpy(&addr, record->abIPv4Addr, 4);
    std::memcpy(&mask, record->abIPv4Netmask, 4);
    std::memcpy(&gw, record->abIPv4Gateway, 4);
  } else {
    const IfConfig c = conf.Interface(ifname);
    if (!ParseIPv4(c.ipaddr, &addr) || !ParseIPv4(c.netmask, &mask) ||
        (!c.gateway.empty() && !ParseIPv4(c.gateway, &gw)))
      return LogErrno(-EINVAL,
                      "static interface %s: %s_ipaddr, %s_netmask or %s_gateway in %s is not a "
                      "dotted IPv4 address",
                      ifname.c_str(), ifname.c_str(), ifname.c_str(), ifname.c_str(), kNetConfPath);
  }
  const int rc = SetIPv4(ifname, addr, mask, gw);
  if (rc != 0) return LogErrno(rc, "cannot set the address of %s: %m", ifname.c_str());
  return 0;
}

// Applies the configuration of `ifname`, with the lock held.
int Apply(const NetConf& conf, const std::string& ifname, const NetCardInfo* record) {
  if (if_nametoindex(ifname.c_str()) == 0)
    return LogErrno(-ENODEV, "cannot configure %s: no such interface", ifname.c_str());
  const IfConfig c = conf.Interface(ifname);
  if (!c.proto_known)
    return LogErrno(-EINVAL, "cannot configure %s: %s_proto is \"%s\", not \"dhcp\" or \"static\"",
                    ifname.c_str(), ifname.c_str(), c.proto.c_str());
  const std::string run_dir = conf.RunDir();
  int rc = StopClient(run_dir, ifname);
  if (rc != 0) return rc;
  if (c.is_static) {
    UnmarkClient(run_dir, ifname);
    return ApplyStatic(conf, ifname, record);
  }
  return StartClient(conf, ifname);
}

// The DHCP interfaces: those marked in the run folder (brought up with DHCP and not
// taken down since) whose configured method is still DHCP.
std::vector<std::string> DhcpInterfaces(const NetConf& conf) {
  std::vector<std::string> out = MarkedClients(conf.RunDir());
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&conf](const std::string& n) { return conf.Interface(n).is_static; }),
            out.end());
  return out;
}

int LoadConf(NetConf* conf, const char* what) {
  const int rc = conf->Load();
  if (rc != 0) return LogErrno(rc, "%s: cannot read %s: %m", what, kNetConfPath);
  return 0;
}

int LockRunDir(const RunLock& lock, const NetConf& conf, const char* what) {
  if (lock.rc() != 0)
    return LogErrno(lock.rc(), "%s: cannot lock %s/lock: %m", what, conf.RunDir().c_str());
  ReapChildren();
  return 0;
}

}  // namespace

int UpLocked(const NetConf& conf, const std::string& ifname) {
  const int rc = SetLinkUp(ifname, true);
  if (rc != 0) return LogErrno(rc, "cannot bring %s up: %m", ifname.c_str());
  return Apply(conf, ifname, nullptr);
}

int NetUp(const std::string& ifname) {
  if (!ValidIfname(ifname.c_str())) return -EINVAL;
  NetConf conf;
  int rc = LoadConf(&conf, "up");
  if (rc != 0) return rc;
  RunLock lock(conf.RunDir());
  if ((rc = LockRunDir(lock, conf, "up")) != 0) return rc;
  return UpLocked(conf, ifname);
}

int NetDown(const std::string& ifname) {
  if (!ValidIfname(ifname.c_str())) return -EINVAL;
  NetConf conf;
  int rc = LoadConf(&conf, "down");
  if (rc != 0) return rc;
  RunLock lock(conf.RunDir());
  if ((rc = LockRunDir(lock, conf, "down")) != 0) return rc;
  UnmarkClient(conf.RunDir(), ifname);
  if ((rc = StopWatcher(conf.RunDir(), ifname)) != 0) return rc;
  if ((rc = StopClient(conf.RunDir(), ifname)) != 0) return rc;
  unlink((conf.RunDir() + "/lease." + ifname).c_str());
  if ((rc = ClearIPv4(ifname)) == 0) rc = SetLinkUp(ifname, false);
  if (rc != 0) return LogErrno(rc, "cannot take %s down: %m", ifname.c_str());
  return 0;
}

}  // namespace kolvsys

using namespace kolvsys;

extern "C" int ORVAServiceStopBeforeIPChange(void) {
  try {
    NetConf conf;
    int rc = LoadConf(&conf, "stop before IP change");
    if (rc != 0) return ErrorResult(-rc);
    RunLock lock(conf.RunDir());
    if ((rc = LockRunDir(lock, conf, "stop before IP change")) != 0) return ErrorResult(-rc);
    int first = 0;
    for (const std::string& ifname : DhcpInterfaces(conf)) {
      // The snapshot first: the stop may begin a MAC switch. Without it the switch could
      // not be watched, so the client keeps running and the stop fails.
      rc = PrepareSwitch(conf, ifname);
      if (rc == 0) rc = StopClient(conf.RunDir(), ifname);
      if (rc != 0 && first == 0) first = rc;
    }
    return first == 0 ? 0 : ErrorResult(-first);
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}

extern "C" int KOLVNetSetCard1(const NetCardInfo* info, int flags) {
  std::string ifname;
  if (flags != 0 || !RecordIfname(info, &ifname)) return ErrorResult(EINVAL);
  try {
    NetConf conf;
    int rc = LoadConf(&conf, ifname.c_str());
    if (rc != 0) return ErrorResult(-rc);
    RunLock lock(conf.RunDir());
    if ((rc = LockRunDir(lock, conf, ifname.c_str())) != 0) return ErrorResult(-rc);
    // A DHCP interface after the stop: its switch is recorded before its client starts,
    // and watched once it runs (also when it cannot start: the watch reverts then).
    const IfConfig c = conf.Interface(ifname);
    bool watch = false;
    if (c.proto_known && !c.is_static) FinishSwitch(conf, ifname, &watch);
    rc = Apply(conf, ifname, info);
    if (watch) SpawnWatcher(conf, ifname);
    return rc == 0 ? 0 : ErrorResult(-rc);
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}

extern "C" int ORVANetService(uint32_t service, int action, NetServiceOptions* opts) {
  (void)opts;  // dwFlags bit 0 (after a hardware address change) needs nothing more
  if (service != KOLV_NETSERVICE_ALL || action != KOLV_NETSERVICE_RESTART) {
    LogError("network service 0x%x action %d is not supported", service, action);
    return ErrorResult(EINVAL);
  }
  try {
    NetConf conf;
    int rc = LoadConf(&conf, "network restart");
    if (rc != 0) return ErrorResult(-rc);
    int first = 0;
    {
      RunLock lock(conf.RunDir());
      if ((rc = LockRunDir(lock, conf, "network restart")) != 0) return ErrorResult(-rc);
      for (const std::string& ifname : DhcpInterfaces(conf)) {
        if (RunningClient(conf.RunDir(), ifname) != 0) continue;
        if (if_nametoindex(ifname.c_str()) == 0) continue;  // configured, not present
        bool watch = false;
        FinishSwitch(conf, ifname, &watch);
        rc = StartClient(conf, ifname);
        if (rc != 0 && first == 0) first = rc;
        if (watch) SpawnWatcher(conf, ifname);
      }
    }
    const std::string prog = conf.ServicesRestart();
    if (!prog.empty()) {
      SpawnOptions o;
      o.stdout_to_stderr = true;
      int status = Run(prog, {prog}, o);
      if (status < 0) {
        LogErrno(status, "cannot run services_restart %s: %m", prog.c_str());
        if (first == 0) first = status;
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        LogError("services_restart %s failed (wait status %d)", prog.c_str(), status);
        if (first == 0) first = -EIO;
      }
    }
    return first == 0 ? 0 : ErrorResult(-first);
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}
