// SPDX-License-Identifier: Apache-2.0
// ORVAServiceStopBeforeIPChange, KOLVNetSetCard1, ORVANetService.
//
// Each DHCP interface has one client, started with argv[0] "udhcpc" and the pid file
// RUN_DIR/udhcpc.IF.pid, in the foreground of a session of its own, its output in
// RUN_DIR/udhcpc.IF.log; a call returns once the client runs, and the lease follows
// when the server answers. RUN_DIR/dhcp.IF marks an interface whose client should run, so a
// restart of the network services brings back clients that were stopped. The service
// calls serialize on RUN_DIR/lock. A MAC switch of a DHCP interface (the stop, then the
// client started again with another MAC or clone setting) is watched (switch_watch.h).
#include "services.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "dhcp6.h"
#include "exec.h"
#include "netconf.h"
#include "netif.h"
#include "supervise.h"
#include "switch_watch.h"
#include "util.h"

namespace kolvsys {
namespace {

constexpr int kPidFileWaitMs = 2000;

std::string PidFile(const std::string& run_dir, const std::string& ifname) {
  return run_dir + "/udhcpc." + ifname + ".pid";
}
std::string Marker(const std::string& run_dir, const std::string& ifname) {
  return run_dir + "/dhcp." + ifname;
}

// True when `pid` is the client started for `pid_file`: argv[0] "udhcpc" (or a path to
// it) and "-p PID_FILE" among its arguments. A reused pid is not mistaken for it.
bool IsClient(pid_t pid, const std::string& pid_file) {
  const std::vector<std::string> args = Cmdline(pid);
  if (args.empty()) return false;
  const std::string& a0 = args[0];
  if (a0 != "udhcpc" && (a0.size() < 7 || a0.compare(a0.size() - 7, 7, "/udhcpc") != 0))
    return false;
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "-p" && args[i + 1] == pid_file) return true;
  return false;
}

}  // namespace

int StopClient(const std::string& run_dir, const std::string& ifname) {
  const std::string pid_file = PidFile(run_dir, ifname);
  const pid_t pid = RunningClient(run_dir, ifname);
  if (pid == 0) {
    unlink(pid_file.c_str());
    StopClient6(run_dir, ifname);
    return 0;
  }
  // udhcpc -R releases the lease on SIGTERM and deconfigures.
  const int rc = StopProcess(
      pid, [&pid_file](pid_t p) { return IsClient(p, pid_file); }, "DHCP client of " + ifname);
  if (rc != 0) return rc;
  unlink(pid_file.c_str());
  StopClient6(run_dir, ifname);  // IPv6 follows IPv4; its failure is logged, not IPv4's
  return 0;
}

int StartClient(const NetConf& conf, const std::string& ifname) {
  const std::string run_dir = conf.RunDir();
  const std::string pid_file = PidFile(run_dir, ifname);
  const std::string client = conf.DhcpClient(), script = conf.DhcpScript();
  // IPv6 takes the interface's MAC before any client asks (the link may go down and up).
  PrepareIPv6(conf, ifname);
  // Rounds of 3 DISCOVERs a second apart, 5 s between rounds; -R releases the lease
  // when the client is stopped.
  const std::vector<std::string> argv = {"udhcpc", "-f", "-i", ifname, "-s", script, "-p", pid_file,
                                         "-R",     "-S", "-t", "3",    "-T", "1",    "-A", "5"};
  SpawnOptions opts;
  opts.output_file = run_dir + "/udhcpc." + ifname + ".log";
  opts.new_session = true;
  opts.env.push_back("KOLVSYS_RUN_DIR=" + run_dir);
  if (!std::getenv("PATH")) opts.env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  {  // the marker: an empty file
    UniqueFd marker(open(Marker(run_dir, ifname).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  }
  const pid_t pid = Spawn(client, argv, opts);
  if (pid < 0)
    return LogErrno(pid, "cannot start DHCP client %s on %s: %m", client.c_str(), ifname.c_str());
  AddChild(pid);
  // It runs once its pid file names it; an early exit is a failure (see its log).
  for (const int64_t end = MonotonicMs() + kPidFileWaitMs; MonotonicMs() < end; usleep(5000)) {
    if (RunningClient(run_dir, ifname) == pid) {
      StartClient6(conf, ifname);  // logged; IPv4 does not wait for IPv6
      return 0;
    }
    const int status = ReapChildren(pid);
    if (status >= 0)
      return LogErrno(-EIO, "DHCP client %s on %s ended at its start (wait status %d, see %s)",
                      client.c_str(), ifname.c_str(), status, opts.output_file.c_str());
  }
  return LogErrno(-ESRCH, "DHCP client %s on %s wrote no pid file %s", client.c_str(),
                  ifname.c_str(), pid_file.c_str());
}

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
    unlink(Marker(run_dir, ifname).c_str());
    return ApplyStatic(conf, ifname, record);
  }
  return StartClient(conf, ifname);
}

// The DHCP interfaces: those marked in the run folder (brought up with DHCP and not
// taken down since) whose configured method is still DHCP.
std::set<std::string> DhcpInterfaces(const NetConf& conf) {
  std::set<std::string> out;
  const std::string run_dir = conf.RunDir();
  if (DIR* d = opendir(run_dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "dhcp.", 5) == 0 && ValidIfname(e->d_name + 5))
        out.insert(e->d_name + 5);
    closedir(d);
  }
  for (auto it = out.begin(); it != out.end();)
    it = conf.Interface(*it).is_static ? out.erase(it) : ++it;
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

pid_t RunningClient(const std::string& run_dir, const std::string& ifname) {
  const std::string pid_file = PidFile(run_dir, ifname);
  return PidFromFile(pid_file, [&pid_file](pid_t pid) { return IsClient(pid, pid_file); });
}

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
  unlink(Marker(conf.RunDir(), ifname).c_str());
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
