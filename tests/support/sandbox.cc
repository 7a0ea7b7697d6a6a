#include "sandbox.h"

#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <stdexcept>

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

}  // namespace

std::string EnterSandbox() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  int flags = CLONE_NEWNS | CLONE_NEWNET;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (unshare(flags) != 0) return g_reason = Errno("unshare");
  if (uid != 0) {
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return g_reason = Errno("user namespace id maps");
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return g_reason = Errno("making mounts private");
  // A sysfs of the new network namespace, so /sys/class/net shows its interfaces.
  mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  char tmpl[] = "/tmp/kolvtest-XXXXXX";
  if (!mkdtemp(tmpl)) return g_reason = Errno("mkdtemp");
  g_scratch = tmpl;
  if (mount("tmpfs", g_scratch.c_str(), "tmpfs", 0, "mode=0700") != 0)
    return g_reason = Errno("tmpfs for the sandbox");
  BringLoopbackUp();
  g_in_sandbox = true;
  g_reason.clear();
  return g_reason;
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
    const std::string opts = "lowerdir=" + dir + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0)
      throw std::runtime_error(Errno("overlay on " + dir));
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

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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
