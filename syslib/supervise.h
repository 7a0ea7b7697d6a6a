// SPDX-License-Identifier: Apache-2.0
// Supervision of the library's service processes (the DHCP clients, the switch
// watchers): the run folder's lock, pid files checked against /proc/PID/cmdline, stops
// through a pidfd, and the reaping of the children this process started.
#ifndef KOLV_SYSLIB_SUPERVISE_H_
#define KOLV_SYSLIB_SUPERVISE_H_

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "exec.h"
#include "util.h"

namespace kolvsys {

// The exclusive lock of the service steps (RUN_DIR/lock, flock), held while it lives.
// The folder is made when missing; rc() is 0 or -errno (-EINVAL for a relative path).
class RunLock {
 public:
  explicit RunLock(const std::string& run_dir);
  int rc() const { return rc_; }

 private:
  UniqueFd fd_;
  int rc_ = 0;
};

// The arguments of process `pid` (/proc/PID/cmdline); none when it is gone.
std::vector<std::string> Cmdline(pid_t pid);

// True when process `pid` runs `program` (argv[0] that name, or a path to it) with
// `flag` followed by `value` among its arguments: a client started for that pid file.
bool RunsWith(pid_t pid, const std::string& program, const std::string& flag,
              const std::string& value);

// The pid that `pid_file` names when `is_it` accepts it (the process it should be,
// judged from its arguments, so that a reused pid is not taken for it), else 0.
pid_t PidFromFile(const std::string& pid_file, const std::function<bool(pid_t)>& is_it);

// Writes `pid` to `pid_file` (a temporary file renamed). 0 or -errno.
int WritePidFile(const std::string& pid_file, pid_t pid);

// Stops process `pid`, which `is_it` still accepts once a pidfd pins it: SIGTERM, then
// SIGKILL after 5 s. `what` names it in the log ("DHCP client of eth0"). 0 (also when it
// ended meanwhile or is no longer it) or -errno, logged.
int StopProcess(pid_t pid, const std::function<bool(pid_t)>& is_it, const std::string& what);

// Starts the service program `path` (Spawn with `argv` and `opts`) as a child of this
// process (AddChild) and returns once `pid_file` names it (PidFromFile with `is_it`),
// which it writes itself. `what` names it in the log ("DHCP client /sbin/udhcpc on
// eth0"). 0, or -errno logged: the spawn's error, -EIO when it ended at its start (its
// wait status and `opts.output_file` in the line), -ESRCH when no pid file named it
// within 2 s.
int StartService(const std::string& path, const std::vector<std::string>& argv,
                 const SpawnOptions& opts, const std::string& pid_file,
                 const std::function<bool(pid_t)>& is_it, const std::string& what);

// Notes a child that this process started, to be reaped once it ends.
void AddChild(pid_t pid);

// Reaps the children of AddChild that have ended; the wait status of `pid`, if it was
// one of them, else -1.
int ReapChildren(pid_t pid = 0);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_SUPERVISE_H_
