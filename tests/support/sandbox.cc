// SPDX-License-Identifier: Apache-2.0
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kolvtest {
namespace {

bool g_in_sandbox = false;
std::string g_reason = "sandbox not entered";
std::string g_scratch;  // tmpfs holding the overlays' upper and work layers
std::set<std::string> g_writable;

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteProcFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

void BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) == 0) {
    ifr.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &ifr);
  }
  close(fd);
}

std::string RealDir(const std::string& dir) {
  char buf[PATH_MAX];
  if (!realpath(dir.c_str(), buf)) return dir;
  return buf;
}

// The mount points strictly under dir that no other of them contains, from
// /proc/self/mountinfo (its octal escapes undone).
std::vector<std::string> MountsUnder(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    if (!(fields >> id >> parent >> devno >> root >> point)) continue;
    std::string unescaped;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        unescaped += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        unescaped += point[i];
      }
    }
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    if (unescaped.size() > prefix.size() && unescaped.compare(0, prefix.size(), prefix) == 0)
      points.push_back(unescaped);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::vector<std::string> top;
  for (const std::string& p : points) {
    if (top.empty() || p.compare(0, top.back().size() + 1, top.back() + "/") != 0) top.push_back(p);
  }
  return top;
}

// The scratch tmpfs goes on /dev/shm (every glibc system has it): a folder made for
// it in the machine's /tmp would stay there after the test.
constexpr char kScratch[] = "/dev/shm";

// Runs in the parent, outside the new PID namespace: waits for the child (the tests)
// and ends as it did.
[[noreturn]] void WaitForSandbox(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    raise(WTERMSIG(status));
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

std::string EnterSandbox() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  int flags = CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (unshare(flags) != 0) return g_reason = Errno("unshare");
  if (uid != 0) {
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return g_reason = Errno("user namespace id maps");
  }
  // The tests run in the first process of the new PID namespace: when it ends, the
  // kernel ends every process that they left, and none can be reached from outside.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return g_reason = Errno("fork");
  if (child > 0) WaitForSandbox(child);
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with its parent (a test timeout kills that)
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return g_reason = Errno("making mounts private");
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return g_reason = Errno("/proc of the PID namespace");
  // A sysfs of the new network namespace, so /sys/class/net shows its interfaces.
  mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  g_scratch = kScratch;
  if (mount("tmpfs", kScratch, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
    return g_reason = Errno(std::string("tmpfs for the sandbox on ") + kScratch);
  BringLoopbackUp();
  g_in_sandbox = true;
  // What the tests write to /tmp stays in the sandbox: an overlay whose upper layer is
  // in the scratch tmpfs (the machine's /tmp, where the build may be, shows through).
  // So does /var/lib, where the library keeps its lasting state by default.
  try {
    MakeWritable("/tmp");
    MakeWritable("/var/lib");
  } catch (const std::exception& e) {
    g_in_sandbox = false;
    return g_reason = e.what();
  }
  g_reason.clear();
  return g_reason;
}

int LeaveSandbox() {
  if (!g_in_sandbox) return 0;
  // Reap what was handed to this process (daemons whose parent ended), then see
  // whether any process other than this one is still there.
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  if (kill(-1, 0) != 0 && errno == ESRCH) return 0;
  std::string left;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (struct dirent* e = proc ? readdir(proc.get()) : nullptr) {
    const std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos || name == "1") continue;
    std::string comm = ReadFile("/proc/" + name + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    left += (left.empty() ? "" : ", ") + name + " " + comm;
  }
  std::fprintf(stderr, "sandbox: processes left by the tests (ended now): %s\n", left.c_str());
  return 1;
}

bool InSandbox() { return g_in_sandbox; }

const std::string& SandboxUnavailableReason() { return g_reason; }

void MakeWritable(const std::string& dir_in, bool empty) {
  if (!g_in_sandbox) throw std::runtime_error("MakeWritable outside the sandbox");
  const std::string dir = RealDir(dir_in);
  if (g_writable.count(dir)) return;
  if (empty) {
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0)
      throw std::runtime_error(Errno("tmpfs on " + dir));
  } else {
    const std::string base = g_scratch + "/" + std::to_string(g_writable.size());
    const std::string upper = base + "/upper", work = base + "/work";
    if (mkdir(base.c_str(), 0700) != 0 || mkdir(upper.c_str(), 0755) != 0 ||
        mkdir(work.c_str(), 0700) != 0)
      throw std::runtime_error(Errno("overlay layers for " + dir));
    // An overlay shows only the lower file system, not what is mounted under it (the
    // build may sit on a mount of its own there, as a VM's shared folder does): those
    // mounts are parked in the scratch tmpfs and moved back on top of the overlay.
    const std::vector<std::string> subs = MountsUnder(dir);
    std::vector<std::string> parked;
    for (size_t i = 0; i < subs.size(); ++i) {
      parked.push_back(base + "/mount" + std::to_string(i));
      if (mkdir(parked.back().c_str(), 0700) != 0 ||
          mount(subs[i].c_str(), parked.back().c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        throw std::runtime_error(Errno("keeping the mount " + subs[i]));
    }
    const std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0)
      throw std::runtime_error(Errno("overlay on " + dir));
    for (size_t i = 0; i < subs.size(); ++i) {
      if (mount(parked[i].c_str(), subs[i].c_str(), nullptr, MS_MOVE, nullptr) != 0)
        throw std::runtime_error(Errno("mount " + subs[i] + " on the overlay"));
    }
  }
  g_writable.insert(dir);
}

void PutFile(const std::string& path, const std::string& content, unsigned mode) {
  const auto slash = path.rfind('/');
  MakeWritable(slash == 0 ? "/" : path.substr(0, slash));
  const std::string real = RealDir(path.substr(0, slash)) + path.substr(slash);
  unlink(real.c_str());
  {
    std::ofstream out(real, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + real);
    out << content;
  }
  if (chmod(real.c_str(), mode) != 0) throw std::runtime_error(Errno("chmod " + real));
}

int Sh(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ShOut(const std::string& command) {
  std::string text;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
  }
  return text;
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kolvtest
