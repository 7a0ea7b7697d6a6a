// SPDX-License-Identifier: Apache-2.0
// The run folder's lock and the supervision of service processes (supervise.h).
#include "supervise.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

#include "atomic_file.h"

namespace kolvsys {
namespace {

constexpr int kStopTimeoutMs = 5000;
constexpr int kKillTimeoutMs = 2000;
constexpr int kPidFileWaitMs = 2000;

// pidfds (Linux 5.3) where the kernel headers know them; else -1 and the pid paths.
int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}
constexpr int kIdPidfd = 3;  // P_PIDFD of waitid, Linux 5.4

// Children that this process started, with a pidfd each, reaped once they have ended.
// Waiting through the pidfd never takes another child of the caller, even if the
// caller reaped ours and its pid was reused.
std::mutex g_children_mu;
std::map<pid_t, UniqueFd>& Children() {
  static std::map<pid_t, UniqueFd> children;
  return children;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s;
  if (in) std::getline(in, s, '\0');
  return s.substr(0, 4096);
}

// Waits until the process behind `pidfd` has ended, at most `ms`.
bool WaitEnded(int pidfd, pid_t pid, int ms) {
  const int64_t end = MonotonicMs() + ms;
  for (;;) {
    int64_t left = end - MonotonicMs();
    if (left < 0) return false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int n = poll(&p, 1, static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    } else {
      ReapChildren();  // a child of ours would stay a zombie
      if (kill(pid, 0) != 0 && errno == ESRCH) return true;
      usleep(20000);
    }
  }
}

// Sends `sig` through the pidfd (no pid reuse race) or, without pidfd, by pid.
int Signal(int pidfd, pid_t pid, int sig) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 0 : -errno;
#else
  (void)pidfd;
#endif
  return kill(pid, sig) == 0 ? 0 : -errno;
}

}  // namespace

RunLock::RunLock(const std::string& run_dir) {
  if (run_dir.empty() || run_dir[0] != '/') {
    rc_ = -EINVAL;
    return;
  }
  if ((rc_ = MakeDirs(run_dir)) != 0) return;
  fd_.reset(open((run_dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd_.valid()) {
    rc_ = -errno;
    return;
  }
  while (flock(fd_.get(), LOCK_EX) != 0)
    if (errno != EINTR) {
      rc_ = -errno;
      return;
    }
}

std::vector<std::string> Cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

bool RunsWith(pid_t pid, const std::string& program, const std::string& flag,
              const std::string& value) {
  const std::vector<std::string> args = Cmdline(pid);
  if (args.empty()) return false;
  const std::string& a0 = args[0];
  const size_t n = program.size();
  if (a0 != program && (a0.size() <= n || a0[a0.size() - n - 1] != '/' ||
                        a0.compare(a0.size() - n, n, program) != 0))
    return false;
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == flag && args[i + 1] == value) return true;
  return false;
}

pid_t PidFromFile(const std::string& pid_file, const std::function<bool(pid_t)>& is_it) {
  const std::string text = ReadSmallFile(pid_file);
  char* end = nullptr;
  long pid = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || pid <= 1 || pid > 0x3fffffff || (*end && *end != '\n')) return 0;
  return is_it(static_cast<pid_t>(pid)) ? static_cast<pid_t>(pid) : 0;
}

int WritePidFile(const std::string& pid_file, pid_t pid) {
  return ReplaceFileAtomic(pid_file, std::to_string(pid) + "\n", 0644);
}

int StopProcess(pid_t pid, const std::function<bool(pid_t)>& is_it, const std::string& what) {
  UniqueFd pidfd(PidfdOpen(pid));
  // Check again now that the pidfd pins the process.
  if (pidfd.valid() && !is_it(pid)) return 0;
  int rc = Signal(pidfd.get(), pid, SIGTERM);
  if (rc == 0 && !WaitEnded(pidfd.get(), pid, kStopTimeoutMs)) {
    LogError("%s (pid %d) did not end on SIGTERM; killing it", what.c_str(), static_cast<int>(pid));
    rc = Signal(pidfd.get(), pid, SIGKILL);
    if (rc == 0 && !WaitEnded(pidfd.get(), pid, kKillTimeoutMs)) rc = -ETIMEDOUT;
  }
  if (rc == -ESRCH) rc = 0;  // ended meanwhile
  pidfd.reset();
  ReapChildren();
  if (rc != 0)
    return LogErrno(rc, "cannot stop the %s (pid %d): %m", what.c_str(), static_cast<int>(pid));
  return 0;
}

int StartService(const std::string& path, const std::vector<std::string>& argv,
                 const SpawnOptions& opts, const std::string& pid_file,
                 const std::function<bool(pid_t)>& is_it, const std::string& what) {
  const pid_t pid = Spawn(path, argv, opts);
  if (pid < 0) return LogErrno(pid, "cannot start %s: %m", what.c_str());
  AddChild(pid);
  // It runs once its pid file names it; an early exit is a failure (see its log).
  for (const int64_t end = MonotonicMs() + kPidFileWaitMs; MonotonicMs() < end; usleep(5000)) {
    if (PidFromFile(pid_file, is_it) == pid) return 0;
    const int status = ReapChildren(pid);
    if (status >= 0)
      return LogErrno(-EIO, "%s ended at its start (wait status %d, see %s)", what.c_str(), status,
                      opts.output_file.c_str());
  }
  return LogErrno(-ESRCH, "%s wrote no pid file %s", what.c_str(), pid_file.c_str());
}

void AddChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_children_mu);
  Children()[pid] = UniqueFd(PidfdOpen(pid));
}

int ReapChildren(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_children_mu);
  int result = -1;
  for (auto it = Children().begin(); it != Children().end();) {
    siginfo_t info{};
    int status = 0;
    bool ended;
    if (it->second.valid()) {
      int r = waitid(static_cast<idtype_t>(kIdPidfd), static_cast<id_t>(it->second.get()), &info,
                     WEXITED | WNOHANG);
      ended = r != 0 || info.si_pid != 0;  // ended, or reaped by someone else
      if (r == 0 && info.si_pid != 0)
        status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status, 0) : info.si_status;
    } else {
      ended = waitpid(it->first, &status, WNOHANG) != 0;
    }
    if (!ended) {
      ++it;
      continue;
    }
    if (it->first == pid) result = status;
    it = Children().erase(it);
  }
  return result;
}

}  // namespace kolvsys
