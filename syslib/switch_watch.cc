// SPDX-License-Identifier: Apache-2.0
// The watch of a MAC switch (switch_watch.h) and KOLVNetIFGetSwitch.
//
// The module's deferred switch runs: stop (PrepareSwitch writes the snapshot),
// ifconfig, the clone key, KOLVNetSetCard1 (FinishSwitch compares with the snapshot and
// records the switch before the client starts; the watcher starts once it runs). The
// watcher waits, on inotify of the run folder, for the lease record of the new MAC, and
// decides under the run folder's lock. A record says "watching" until the decision is
// complete, so a power cut at any point leaves a state that the boot finishes.
#include "switch_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "atomic_file.h"
#include "dhcp_client.h"
#include "exec.h"
#include "kvcache.h"
#include "kvfile.h"
#include "netif.h"
#include "status.h"
#include "supervise.h"
#include "util.h"

#ifndef KOLVSYS_NETCTL_PATH
#define KOLVSYS_NETCTL_PATH "/usr/sbin/kolv-netctl"
#endif

namespace kolvsys {
namespace {

constexpr int kRevertAttempts = 4;
constexpr int kStartWaitMs = 2000;
constexpr int kRevertRetryS = 5;

using Keys = std::map<std::string, std::string>;

const char* ResultName(int result) {
  switch (result) {
    case KOLV_SWITCH_BOUND:
      return "bound";
    case KOLV_SWITCH_REVERTED:
      return "reverted";
    default:
      return "watching";
  }
}

int ResultOf(const std::string& name) {
  if (name == "watching") return KOLV_SWITCH_WATCHING;
  if (name == "bound") return KOLV_SWITCH_BOUND;
  if (name == "reverted") return KOLV_SWITCH_REVERTED;
  return 0;
}

std::string WatchPidFile(const std::string& run_dir, const std::string& ifname) {
  return run_dir + "/watch." + ifname + ".pid";
}

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Unix seconds: 1 to 18 decimal digits.
bool ParseTime(const std::string& text, int64_t* out) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::strtoll(text.c_str(), nullptr, 10);
  return true;
}

// "02:6b:6f:00:00:10", any address.
bool ParseColonMac(const std::string& text, uint8_t mac[6]) {
  if (text.size() != 17) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i % 3 == 2 ? text[i] != ':' : !std::isxdigit(static_cast<unsigned char>(text[i])))
      return false;
  for (size_t i = 0; i < 6; ++i)
    mac[i] = static_cast<uint8_t>(std::strtoul(text.substr(3 * i, 2).c_str(), nullptr, 16));
  return true;
}

bool ParseFlag(const std::string& text, bool* out) {
  if (text != "0" && text != "1") return false;
  *out = text == "1";
  return true;
}

std::string Line(const char* key, const std::string& value) {
  return std::string(key) + "=" + KvQuote(value) + "\n";
}

// The keys of a record: -ENOENT when there is no file, -EBADMSG when it has no keys.
int ReadRecordKeys(const std::string& path, Keys* keys) {
  // Held by the read cache: known to be there. Else a missing record (the usual state
  // of an interface never switched) costs one look-up, not a read and a look-up.
  if (std::shared_ptr<const KvKeys> cached = KvCacheLookup(path)) {
    *keys = *cached;
    return keys->empty() ? -EBADMSG : 0;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -errno;
  const int rc = KvGetAll(path, keys);
  if (rc != 0 || !keys->empty()) return rc;
  return stat(path.c_str(), &st) != 0 ? -errno : -EBADMSG;
}

int WriteRecord(const std::string& path, const std::string& text) {
  const int rc = MakeDirs(Folder(path));
  return rc != 0 ? rc : ReplaceFileAtomic(path, text, 0644);
}

// Removes `path` for good: unlinked, its folder synced. 0 also when it is not there.
int RemoveDurably(const std::string& path) {
  if (unlink(path.c_str()) != 0) return errno == ENOENT ? 0 : -errno;
  UniqueFd dir(open(Folder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return -errno;
  return fsync(dir.get()) == 0 ? 0 : -errno;
}

void Remove(const std::string& path, const std::string& ifname) {
  const int rc = RemoveDurably(path);
  if (rc != 0) LogErrno(rc, "%s: cannot remove %s: %m", ifname.c_str(), path.c_str());
}

// switch_watch_s, a bad value logged.
int WatchSeconds(const NetConf& conf) {
  std::string bad;
  const int s = conf.SwitchWatchS(&bad);
  if (!bad.empty())
    LogError("switch_watch_s in %s is %s, not a number of seconds 0..3600: using %d", kNetConfPath,
             Shown(bad).c_str(), s);
  return s;
}

// The record of a switch that is still being watched; a record that cannot be read is
// logged and taken as none.
bool PendingWatch(const std::string& path, const std::string& ifname, SwitchRecord* rec) {
  const int rc = ReadSwitchRecord(path, rec);
  if (rc != 0 && rc != -ENOENT)
    LogErrno(rc, "%s: cannot read the switch record %s: %m", ifname.c_str(), path.c_str());
  return rc == 0 && rec->result == KOLV_SWITCH_WATCHING;
}

// True when `pid` is `kolv-netctl watch IFNAME` (its program possibly behind an
// emulator's arguments).
bool IsWatcher(pid_t pid, const std::string& ifname) {
  const std::vector<std::string> args = Cmdline(pid);
  const size_t n = args.size();
  if (n < 3 || args[n - 2] != "watch" || args[n - 1] != ifname) return false;
  for (size_t i = 0; i + 2 < n; ++i) {
    const size_t slash = args[i].rfind('/');
    if (args[i].compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                        "kolv-netctl") == 0)
      return true;
  }
  return false;
}

// The command line of kolv-netctl, as the DHCP client's event script finds it.
std::vector<std::string> NetctlCommand(const NetConf& conf) {
  std::vector<std::string> words;
  if (const char* cmd = std::getenv("KOLVSYS_NETCTL"); cmd && *cmd) {
    std::string word;
    for (const char* p = cmd;; ++p) {
      if (*p && *p != ' ') {
        word += *p;
        continue;
      }
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (!*p) break;
    }
    if (!words.empty()) return words;
  }
  const std::string script = conf.DhcpScript();
  const size_t slash = script.rfind('/');
  if (slash != std::string::npos) {
    const std::string beside = script.substr(0, slash + 1) + "kolv-netctl";
    if (access(beside.c_str(), X_OK) == 0) return {beside};
  }
  return {KOLVSYS_NETCTL_PATH};
}

// A lease on the interface's current MAC that came since the watch began: its address,
// and the seconds after `since` that it came.
bool LeaseOnNewMac(const std::string& run_dir, const std::string& ifname, const SwitchRecord& rec,
                   std::string* ip, uint8_t mac[6], int64_t* after) {
  Keys keys;
  int64_t obtained;
  if (KvGetAll(LeaseFile(run_dir, ifname), &keys) != 0 || keys["ip"].empty() ||
      !ParseTime(keys["obtained"], &obtained) || obtained < rec.since)
    return false;
  LinkState link;
  if (GetLinkState(ifname, &link) != 0 || keys["hwaddr"] != MacHex(link.hwaddr)) return false;
  *ip = keys["ip"];
  std::memcpy(mac, link.hwaddr, 6);
  *after = obtained - rec.since;
  return true;
}

// Brings back the MAC and clone setting from before the switch, then records it: the
// client stopped, link down, MAC `from`, link up, the clone key, the client started. At
// boot (before the interface is brought up) only the link down, the MAC and the key.
// Every step can be repeated, so a revert cut short is simply done again.
int RevertSwitch(const NetConf& conf, const std::string& ifname, SwitchRecord* rec, bool at_boot) {
  const char* name = ifname.c_str();
  const std::string from = MacColon(rec->from), to = MacColon(rec->to);
  int rc;
  if (!at_boot && (rc = StopClient(conf.RunDir(), ifname)) != 0) return rc;
  if ((rc = SetLinkUp(ifname, false)) != 0)
    return LogErrno(rc, "%s: cannot undo the switch to %s: cannot take the link down: %m", name,
                    to.c_str());
  if ((rc = SetHwAddr(ifname, rec->from)) != 0)
    return LogErrno(rc, "%s: cannot undo the switch to %s: cannot set the MAC %s: %m", name,
                    to.c_str(), from.c_str());
  if (!at_boot && (rc = SetLinkUp(ifname, true)) != 0)
    return LogErrno(rc, "%s: cannot undo the switch to %s: cannot bring the link up: %m", name,
                    to.c_str());
  if ((rc = WriteCloneSetting(ifname, rec->clone)) != 0)
    return LogErrno(rc, "%s: cannot undo the switch to %s: cannot write %s in %s: %m", name,
                    to.c_str(), CloneKey(ifname).c_str(), kCloneConfPath);
  if (!at_boot && (rc = StartClient(conf, ifname)) != 0) return rc;
  char reason[192];
  std::snprintf(reason, sizeof reason,
                "no DHCP lease for %s on %s within %lld s after the switch; reverted to %s%s",
                to.c_str(), name, static_cast<long long>(rec->deadline - rec->since), from.c_str(),
                at_boot ? " (the power was cut during the watch)" : "");
  rec->result = KOLV_SWITCH_REVERTED;
  rec->ended = time(nullptr);
  rec->reason = reason;
  if ((rc = WriteSwitchRecord(SwitchFile(conf, ifname), *rec)) != 0)
    LogErrno(rc, "%s: cannot write the switch record %s: %m", name,
             SwitchFile(conf, ifname).c_str());
  LogAt(LOG_WARNING, "%s", reason);
  return 0;
}

// The watcher's decision, under the lock: bound when the lease came meanwhile, else the
// revert. 1 when the revert failed and may be tried again, else 0 or -errno.
int Decide(const NetConf& conf, const std::string& ifname, const SwitchRecord& watched,
           bool last_attempt) {
  const char* name = ifname.c_str();
  const std::string run_dir = conf.RunDir(), path = SwitchFile(conf, ifname);
  RunLock lock(run_dir);
  if (lock.rc() != 0)
    return LogErrno(lock.rc(), "%s: switch watch: cannot lock %s/lock: %m", name, run_dir.c_str());
  // Stopped or replaced meanwhile: the one that did so owns the interface now.
  if (RunningWatcher(run_dir, ifname) != getpid()) {
    LogAt(LOG_INFO, "%s: this is not the watcher of the switch to %s (see %s); leaving it", name,
          MacColon(watched.to).c_str(), WatchPidFile(run_dir, ifname).c_str());
    return 0;
  }
  SwitchRecord rec;
  const std::string pid_file = WatchPidFile(run_dir, ifname);
  if (!PendingWatch(path, ifname, &rec) || rec.started != watched.started ||
      std::memcmp(rec.to, watched.to, 6) != 0) {
    unlink(pid_file.c_str());
    return 0;
  }
  std::string ip;
  uint8_t mac[6];
  int64_t after;
  if (LeaseOnNewMac(run_dir, ifname, rec, &ip, mac, &after)) {
    char reason[192];
    std::snprintf(reason, sizeof reason, "lease %s for %s on %s after %lld s", ip.c_str(),
                  MacColon(mac).c_str(), name, static_cast<long long>(std::max<int64_t>(after, 0)));
    rec.result = KOLV_SWITCH_BOUND;
    rec.ended = time(nullptr);
    rec.reason = reason;
    const int rc = WriteSwitchRecord(path, rec);
    if (rc != 0) LogErrno(rc, "%s: cannot write the switch record %s: %m", name, path.c_str());
    LogAt(LOG_INFO, "%s", reason);
    unlink(pid_file.c_str());
    return rc;
  }
  const int rc = RevertSwitch(conf, ifname, &rec, false);
  if (rc == 0 || last_attempt) {
    if (rc != 0)
      LogError("%s: the switch to %s could not be undone; the next boot tries again", name,
               MacColon(rec.to).c_str());
    unlink(pid_file.c_str());
    return rc;
  }
  return 1;
}

}  // namespace

std::string SnapshotFile(const NetConf& conf, const std::string& ifname) {
  return conf.StateDir() + "/preswitch." + ifname;
}

std::string SwitchFile(const NetConf& conf, const std::string& ifname) {
  return conf.StateDir() + "/switch." + ifname;
}

int ReadSnapshot(const std::string& path, Snapshot* out) {
  Keys k;
  const int rc = ReadRecordKeys(path, &k);
  if (rc != 0) return rc;
  Snapshot s;
  if (!ParseColonMac(k["hwaddr"], s.mac) || !ParseFlag(k["stored"], &s.stored) ||
      !ParseTime(k["time"], &s.time))
    return -EBADMSG;
  s.clone = k["clone"];
  *out = std::move(s);
  return 0;
}

int WriteSnapshot(const std::string& path, const Snapshot& s) {
  return WriteRecord(path, Line("hwaddr", MacColon(s.mac)) + Line("clone", s.clone) +
                               Line("stored", s.stored ? "1" : "0") +
                               Line("time", std::to_string(s.time)));
}

int ReadSwitchRecord(const std::string& path, SwitchRecord* out) {
  Keys k;
  const int rc = ReadRecordKeys(path, &k);
  if (rc != 0) return rc;
  SwitchRecord r;
  r.result = ResultOf(k["result"]);
  if (r.result == 0 || !ParseColonMac(k["from"], r.from) || !ParseColonMac(k["to"], r.to) ||
      !ParseFlag(k["clone_stored"], &r.clone_stored) || !ParseTime(k["started"], &r.started) ||
      !ParseTime(k["since"], &r.since) || !ParseTime(k["deadline"], &r.deadline) ||
      !ParseTime(k["ended"], &r.ended) || r.deadline < r.since)
    return -EBADMSG;
  r.clone = k["clone"];
  r.reason = k["reason"];
  *out = std::move(r);
  return 0;
}

int WriteSwitchRecord(const std::string& path, const SwitchRecord& r) {
  return WriteRecord(path, Line("result", ResultName(r.result)) + Line("from", MacColon(r.from)) +
                               Line("to", MacColon(r.to)) + Line("clone", r.clone) +
                               Line("clone_stored", r.clone_stored ? "1" : "0") +
                               Line("started", std::to_string(r.started)) +
                               Line("since", std::to_string(r.since)) +
                               Line("deadline", std::to_string(r.deadline)) +
                               Line("ended", std::to_string(r.ended)) + Line("reason", r.reason));
}

int64_t WatchSecondsLeft(const SwitchRecord& rec, int64_t now) {
  const int64_t length = std::max<int64_t>(rec.deadline - rec.since, 0);
  if (now < rec.since) return length;
  return std::clamp<int64_t>(rec.deadline - now, 0, length);
}

pid_t RunningWatcher(const std::string& run_dir, const std::string& ifname) {
  return PidFromFile(WatchPidFile(run_dir, ifname),
                     [&ifname](pid_t pid) { return IsWatcher(pid, ifname); });
}

int StopWatcher(const std::string& run_dir, const std::string& ifname) {
  const pid_t pid = RunningWatcher(run_dir, ifname);
  if (pid != 0) {
    const int rc = StopProcess(
        pid, [&ifname](pid_t p) { return IsWatcher(p, ifname); }, "switch watcher of " + ifname);
    if (rc != 0) return rc;
  }
  unlink(WatchPidFile(run_dir, ifname).c_str());
  return 0;
}

int SpawnWatcher(const NetConf& conf, const std::string& ifname) {
  const std::string run_dir = conf.RunDir(), pid_file = WatchPidFile(run_dir, ifname);
  int rc = StopWatcher(run_dir, ifname);
  if (rc != 0) return rc;
  std::vector<std::string> argv = NetctlCommand(conf);
  argv.push_back("watch");
  argv.push_back(ifname);
  SpawnOptions opts;
  opts.output_file = run_dir + "/watch." + ifname + ".log";
  opts.new_session = true;
  const pid_t pid = Spawn(argv[0], argv, opts);
  if (pid < 0)
    return LogErrno(pid, "%s: cannot start the switch watcher %s: %m", ifname.c_str(),
                    argv[0].c_str());
  AddChild(pid);
  // Its arguments are in /proc only once its program runs (the spawn may return
  // before): until then it would not be recognized, and a stop would miss it.
  for (const int64_t end = MonotonicMs() + kStartWaitMs; !IsWatcher(pid, ifname); usleep(1000)) {
    if (ReapChildren(pid) >= 0)
      return LogErrno(-EIO, "%s: the switch watcher %s ended at its start (see %s)", ifname.c_str(),
                      argv[0].c_str(), opts.output_file.c_str());
    if (MonotonicMs() >= end) {
      StopProcess(
          pid, [](pid_t) { return true; }, "switch watcher of " + ifname);
      return LogErrno(-ETIMEDOUT, "%s: the switch watcher %s did not start", ifname.c_str(),
                      argv[0].c_str());
    }
  }
  // It decides only while its pid file names it (checked under the lock it waits for).
  if ((rc = WritePidFile(pid_file, pid)) != 0) {
    LogErrno(rc, "%s: cannot write %s: %m; stopping the switch watcher", ifname.c_str(),
             pid_file.c_str());
    StopProcess(
        pid, [](pid_t) { return true; }, "switch watcher of " + ifname);
    return rc;
  }
  return 0;
}

int PrepareSwitch(const NetConf& conf, const std::string& ifname) {
  const char* name = ifname.c_str();
  const std::string path = SwitchFile(conf, ifname);
  int first = StopWatcher(conf.RunDir(), ifname);
  SwitchRecord rec;
  const bool watching = PendingWatch(path, ifname, &rec);
  if (WatchSeconds(conf) == 0) {
    if (watching) {
      LogAt(LOG_INFO, "%s: switch_watch_s is 0: the watch of the switch to %s ends undecided", name,
            MacColon(rec.to).c_str());
      Remove(path, ifname);
    }
    return first;
  }
  const std::string snap_path = SnapshotFile(conf, ifname);
  Snapshot snap;
  if (watching) {
    std::memcpy(snap.mac, rec.from, 6);
    snap.clone = rec.clone;
    snap.stored = rec.clone_stored;
    LogAt(LOG_INFO,
          "%s: a new setting during the watch of the switch to %s: that watch ends; a revert "
          "returns to %s",
          name, MacColon(rec.to).c_str(), MacColon(rec.from).c_str());
  } else if (ReadSnapshot(snap_path, &snap) == 0) {
    // A switch that stopped half-way (its client never started again): what it changed
    // was never confirmed.
    LogAt(LOG_INFO, "%s: the switch begun at %lld did not finish; a revert returns to %s", name,
          static_cast<long long>(snap.time), MacColon(snap.mac).c_str());
  } else {
    LinkState link;
    CloneSetting clone;
    int rc = GetLinkState(ifname, &link);
    if (rc != 0)
      return LogErrno(rc, "%s: cannot read its MAC: %m; its DHCP client keeps running", name);
    if ((rc = ReadCloneSetting(ifname, &clone)) != 0)
      return LogErrno(rc, "%s: cannot read %s in %s: %m; its DHCP client keeps running", name,
                      CloneKey(ifname).c_str(), kCloneConfPath);
    std::memcpy(snap.mac, link.hwaddr, 6);
    snap.clone = clone.value;
    snap.stored = clone.stored;
  }
  snap.time = time(nullptr);
  const int rc = WriteSnapshot(snap_path, snap);
  if (rc != 0)
    return LogErrno(rc, "%s: cannot write %s: %m; its DHCP client keeps running", name,
                    snap_path.c_str());
  return first;
}

int FinishSwitch(const NetConf& conf, const std::string& ifname, bool* watch) {
  *watch = false;
  const char* name = ifname.c_str();
  const std::string snap_path = SnapshotFile(conf, ifname), path = SwitchFile(conf, ifname);
  Snapshot snap;
  int rc = ReadSnapshot(snap_path, &snap);
  if (rc == -ENOENT) return 0;
  if (rc != 0) {
    LogErrno(rc, "%s: cannot read %s: %m; the switch is not watched", name, snap_path.c_str());
    Remove(snap_path, ifname);
    return rc;
  }
  LinkState link;
  CloneSetting clone;
  if ((rc = GetLinkState(ifname, &link)) == 0 && (rc = ReadCloneSetting(ifname, &clone)) != 0)
    LogErrno(rc, "%s: cannot read %s in %s: %m; the switch is not watched", name,
             CloneKey(ifname).c_str(), kCloneConfPath);
  else if (rc != 0)
    LogErrno(rc, "%s: cannot read its MAC: %m; the switch is not watched", name);
  if (rc != 0) {
    Remove(snap_path, ifname);
    return rc;
  }
  SwitchRecord old;
  const bool superseded = PendingWatch(path, ifname, &old);
  const int watch_s = conf.SwitchWatchS();  // a bad value was logged at the stop
  const bool changed = std::memcmp(link.hwaddr, snap.mac, 6) != 0 || clone.value != snap.clone;
  if (!changed && superseded) {
    // A new setting during a watch that went back to where that watch began.
    char reason[192];
    std::snprintf(reason, sizeof reason,
                  "a new setting on %s returned to %s before a lease came for %s", name,
                  MacColon(old.from).c_str(), MacColon(old.to).c_str());
    old.result = KOLV_SWITCH_REVERTED;
    old.ended = time(nullptr);
    old.reason = reason;
    if ((rc = WriteSwitchRecord(path, old)) != 0)
      LogErrno(rc, "%s: cannot write the switch record %s: %m", name, path.c_str());
    LogAt(LOG_INFO, "%s", reason);
  } else if (changed && watch_s == 0) {
    LogAt(LOG_INFO, "%s: the switch to %s is not watched: switch_watch_s is 0", name,
          MacColon(link.hwaddr).c_str());
    if (superseded) Remove(path, ifname);
  } else if (changed) {
    SwitchRecord rec;
    std::memcpy(rec.from, snap.mac, 6);
    std::memcpy(rec.to, link.hwaddr, 6);
    rec.clone = snap.clone;
    rec.clone_stored = snap.stored;
    rec.started = rec.since = snap.time;
    rec.deadline = snap.time + watch_s;
    if ((rc = WriteSwitchRecord(path, rec)) != 0) {
      LogErrno(rc, "%s: cannot write the switch record %s: %m; the switch to %s is not watched",
               name, path.c_str(), MacColon(rec.to).c_str());
      Remove(snap_path, ifname);
      return rc;
    }
    LogAt(LOG_INFO, "%s: switch from %s to %s: a DHCP lease must come within %d s", name,
          MacColon(rec.from).c_str(), MacColon(rec.to).c_str(), watch_s);
    *watch = true;
  }
  Remove(snap_path, ifname);
  return 0;
}

int BootSwitch(const NetConf& conf, const std::string& ifname, const CloneSetting& clone,
               const uint8_t to[6], BootSwitchPlan* plan) {
  *plan = BootSwitchPlan();
  const char* name = ifname.c_str();
  const std::string snap_path = SnapshotFile(conf, ifname), path = SwitchFile(conf, ifname);
  Snapshot snap;
  int rc = ReadSnapshot(snap_path, &snap);
  if (rc == 0) {
    // The power went between the stop and the client's start: the switch stored its
    // setting, or it never got that far.
    const int watch_s = WatchSeconds(conf);
    if (clone.value == snap.clone) {
      LogAt(LOG_INFO,
            "%s: the power was cut before a MAC switch stored its setting; the setting is as "
            "before: nothing to watch",
            name);
    } else if (watch_s == 0) {
      LogAt(LOG_INFO,
            "%s: the power was cut during the switch to %s; it is not watched: switch_watch_s is 0",
            name, MacColon(to).c_str());
    } else {
      SwitchRecord rec;
      std::memcpy(rec.from, snap.mac, 6);
      std::memcpy(rec.to, to, 6);
      rec.clone = snap.clone;
      rec.clone_stored = snap.stored;
      rec.started = rec.since = snap.time;
      rec.deadline = snap.time + watch_s;
      if ((rc = WriteSwitchRecord(path, rec)) != 0)
        LogErrno(rc, "%s: cannot write the switch record %s: %m; the switch to %s is not watched",
                 name, path.c_str(), MacColon(to).c_str());
      else
        LogAt(LOG_WARNING,
              "%s: the power was cut during the switch from %s to %s, after it stored its "
              "setting: watching it as a switch that began at %lld",
              name, MacColon(rec.from).c_str(), MacColon(to).c_str(),
              static_cast<long long>(rec.started));
    }
    Remove(snap_path, ifname);
  } else if (rc != -ENOENT) {
    LogErrno(rc, "%s: cannot read %s: %m; dropping it", name, snap_path.c_str());
    Remove(snap_path, ifname);
  }

  SwitchRecord rec;
  if (!PendingWatch(path, ifname, &rec)) return 0;
  const int64_t now = time(nullptr);
  if (now < rec.since) {
    const int64_t length = rec.deadline - rec.since;
    LogAt(LOG_WARNING,
          "%s: the clock (%lld) is behind the start of the watch of the switch to %s (%lld): "
          "giving it its whole %lld s from now",
          name, static_cast<long long>(now), MacColon(rec.to).c_str(),
          static_cast<long long>(rec.since), static_cast<long long>(length));
    rec.since = now;
    rec.deadline = now + length;
    if ((rc = WriteSwitchRecord(path, rec)) != 0)
      LogErrno(rc, "%s: cannot write the switch record %s: %m", name, path.c_str());
  }
  const int64_t left = WatchSecondsLeft(rec, now);
  if (left > 0) {
    LogAt(LOG_WARNING,
          "%s: the power was cut during the watch of the switch to %s; resuming it for the %lld s "
          "left",
          name, MacColon(rec.to).c_str(), static_cast<long long>(left));
    plan->resume = true;
    return 0;
  }
  // No time left: back to the previous MAC before the link comes up, so that no DHCP
  // frame leaves with the MAC that got no lease.
  if ((rc = RevertSwitch(conf, ifname, &rec, true)) != 0) return rc;
  plan->reverted = true;
  return 0;
}

int RunWatcher(const std::string& ifname) {
  const char* name = ifname.c_str();
  NetConf conf;
  int rc = conf.Load();
  if (rc != 0) return LogErrno(rc, "%s: switch watch: cannot read %s: %m", name, kNetConfPath);
  const std::string run_dir = conf.RunDir(), path = SwitchFile(conf, ifname);
  SwitchRecord rec;
  if (!PendingWatch(path, ifname, &rec)) {
    LogAt(LOG_INFO, "%s: no MAC switch to watch", name);
    return 0;
  }
  if ((rc = MakeDirs(run_dir)) != 0)
    return LogErrno(rc, "%s: switch watch: cannot make %s: %m", name, run_dir.c_str());
  // The lease record is replaced by a rename (or written in place): either event wakes.
  UniqueFd in(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!in.valid() ||
      inotify_add_watch(in.get(), run_dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    LogErrno(-errno, "%s: switch watch: cannot watch %s: %m; looking once a second", name,
             run_dir.c_str());
    in.reset();
  }
  const int64_t end = MonotonicMs() + WatchSecondsLeft(rec, time(nullptr)) * 1000;
  std::string ip;
  uint8_t mac[6];
  int64_t after;
  while (!LeaseOnNewMac(run_dir, ifname, rec, &ip, mac, &after)) {
    const int64_t wait = end - MonotonicMs();
    if (wait <= 0) break;
    pollfd p{in.get(), POLLIN, 0};
    const int64_t bound =
        in.valid() ? std::min<int64_t>(wait, INT_MAX) : std::min<int64_t>(wait, 1000);
    const int n = poll(&p, in.valid() ? 1 : 0, static_cast<int>(bound));
    if (n < 0 && errno != EINTR) return LogErrno(-errno, "%s: switch watch: poll: %m", name);
    alignas(inotify_event) char buf[4096];
    while (n > 0 && read(in.get(), buf, sizeof buf) > 0) {
    }
  }
  for (int attempt = 1;; ++attempt) {
    rc = Decide(conf, ifname, rec, attempt == kRevertAttempts);
    if (rc != 1) return rc;
    LogAt(LOG_WARNING, "%s: trying again in %d s to undo the switch to %s", name, kRevertRetryS,
          MacColon(rec.to).c_str());
    sleep(kRevertRetryS);
  }
}

int GetSwitch(const std::string& ifname, KOLVNetIFSwitch* sw) {
  NetConf conf;
  int rc = conf.Load();
  if (rc != 0) return rc;
  SwitchRecord rec;
  if ((rc = ReadSwitchRecord(SwitchFile(conf, ifname), &rec)) != 0) return rc;
  std::memset(sw, 0, sizeof *sw);
  std::memcpy(sw->abFrom, rec.from, 6);
  std::memcpy(sw->abTo, rec.to, 6);
  sw->iResult = rec.result;
  sw->llStarted = rec.started;
  sw->llDeadline = rec.deadline;
  sw->llEnded = rec.ended;
  std::memcpy(sw->szReason, rec.reason.data(),
              std::min(rec.reason.size(), sizeof sw->szReason - 1));
  return 0;
}

}  // namespace kolvsys

extern "C" int KOLVNetIFGetSwitch(const char* ifname, int flags, KOLVNetIFSwitch* sw) {
  using namespace kolvsys;
  if (!sw || flags != 0 || !ValidIfname(ifname)) return ErrorResult(EINVAL);
  try {
    const int rc = GetSwitch(ifname, sw);
    return rc == 0 ? 0 : ErrorResult(-rc);
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}
