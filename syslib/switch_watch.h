// SPDX-License-Identifier: Apache-2.0
// The watch of a MAC switch of a DHCP interface: after the module's deferred switch, a
// lease must come on the new MAC within switch_watch_s, else the previous MAC and clone
// setting come back. Durable records in the state folder carry it across power cuts:
//   STATE_DIR/preswitch.IF  the snapshot taken when the client stops (hwaddr, clone,
//                           stored, time)
//   STATE_DIR/switch.IF     the last watched switch (result, from, to, clone,
//                           clone_stored, started, since, deadline, ended, reason)
// The watcher is `kolv-netctl watch IF` in a session of its own, RUN_DIR/watch.IF.pid.
#ifndef KOLV_SYSLIB_SWITCH_WATCH_H_
#define KOLV_SYSLIB_SWITCH_WATCH_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "clone.h"
#include "kolv_sys_status.h"
#include "netconf.h"

namespace kolvsys {

// An interface's state before a switch: its MAC and clone setting.
struct Snapshot {
  uint8_t mac[6] = {};
  std::string clone;  // the clone setting's value, "" when not stored
  bool stored = false;
  int64_t time = 0;  // when it was taken, Unix seconds
};

// A watched switch.
struct SwitchRecord {
  int result = KOLV_SWITCH_WATCHING;  // KOLV_SWITCH_*
  uint8_t from[6] = {}, to[6] = {};
  std::string clone;          // the clone setting to restore ("" when it was not stored)
  bool clone_stored = false;  // it was stored
  int64_t started = 0;        // when the switch began
  int64_t since = 0;          // a lease counts from then: `started`, or the boot that
                              // resumed the watch with the clock behind `started`
  int64_t deadline = 0;       // when the watch gives up
  int64_t ended = 0;          // when it was decided, 0 while watching
  std::string reason;         // the decision in words, as logged
};

std::string SnapshotFile(const NetConf& conf, const std::string& ifname);
std::string SwitchFile(const NetConf& conf, const std::string& ifname);

// The records as key="value" files, written through ReplaceFileAtomic. Reads: 0, -ENOENT
// when there is none, -EBADMSG when a key is missing or bad, else -errno.
int ReadSnapshot(const std::string& path, Snapshot* out);
int WriteSnapshot(const std::string& path, const Snapshot& snap);
int ReadSwitchRecord(const std::string& path, SwitchRecord* out);
int WriteSwitchRecord(const std::string& path, const SwitchRecord& rec);

// The seconds the watch of `rec` has left at `now` by the wall clock: deadline - now,
// within 0 and the watch's length (deadline - since); the whole length when the clock is
// behind `since` (a box without a real-time clock after a power cut).
int64_t WatchSecondsLeft(const SwitchRecord& rec, int64_t now);

// The steps below run with the run folder's lock held; 0 or -errno, failures logged.

// ORVAServiceStopBeforeIPChange, for a DHCP interface before its client stops: stops its
// watcher and writes the snapshot. During a watch the snapshot keeps that watch's `from`
// and clone setting, and a snapshot of a switch whose client never started again stays
// as it was: a revert returns to the last confirmed state. A failure means the client
// must keep running: a switch would go unwatched.
int PrepareSwitch(const NetConf& conf, const std::string& ifname);

// Before the client of a DHCP interface starts again: with a snapshot, a changed MAC or
// clone setting is a switch: its record is written (watching) and *watch set, to spawn
// the watcher once the client runs; the snapshot goes.
int FinishSwitch(const NetConf& conf, const std::string& ifname, bool* watch);

// Starts `kolv-netctl watch IF` (KOLVSYS_NETCTL, a command line, when set; else the
// kolv-netctl beside dhcp_script; else the installed one) and writes its pid file.
int SpawnWatcher(const NetConf& conf, const std::string& ifname);

// The watcher of `ifname`, or 0 (its pid file, checked against /proc/PID/cmdline).
pid_t RunningWatcher(const std::string& run_dir, const std::string& ifname);

// Stops the watcher of `ifname` and removes its pid file; its record stays as it is.
int StopWatcher(const std::string& run_dir, const std::string& ifname);

// What the boot does about a switch of a DHCP interface.
struct BootSwitchPlan {
  bool resume = false;    // spawn the watcher once the client runs
  bool reverted = false;  // reverted now: MAC `from` set with the link down, setting back
};

// kolv-netctl boot, for a DHCP interface before its MAC is set: a snapshot whose clone
// setting differs from `clone` becomes a watch that began at its time (`to`: the MAC the
// boot sets); a pending watch resumes with the time left, or is reverted now when none
// is left. Each decision is logged.
int BootSwitch(const NetConf& conf, const std::string& ifname, const CloneSetting& clone,
               const uint8_t to[6], BootSwitchPlan* plan);

// kolv-netctl watch IF: waits for a lease on the switched MAC until the deadline, then
// records the switch bound, or reverts it. 0 or -errno.
int RunWatcher(const std::string& ifname);

// KOLVNetIFGetSwitch inside: 0 or -errno (-ENOENT: no switch).
int GetSwitch(const std::string& ifname, KOLVNetIFSwitch* sw);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_SWITCH_WATCH_H_
