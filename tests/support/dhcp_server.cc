// SPDX-License-Identifier: Apache-2.0
#include "dhcp_server.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "sandbox.h"

namespace kolvtest {

std::string DhcpServer::Start(const Options& o) {
  if (pid_ > 0) return "already running";
  int ready[2], go[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return std::strerror(errno);
  if (pipe2(go, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return std::strerror(errno);
  }
  const std::string iface = "--interface=" + o.interface;
  const std::string range = "--dhcp-range=" + o.range;
  const std::string hosts = "--dhcp-hostsfile=" + o.hostsFile;
  const std::string leases = "--dhcp-leasefile=" + o.leaseFile;
  const std::string setup = "ip link set lo up && ip link set " + o.interface +
                            " up && ip addr add " + o.address + " dev " + o.interface;
  std::vector<const char*> argv;  // made before the fork: the child only execs
  for (const char* arg : {"dnsmasq", "--conf-file=/dev/null", "--port=0", "--user=root",
                          "--group=", "--bind-interfaces", iface.c_str(), "--except-interface=lo",
                          "--keep-in-foreground", "--pid-file=", "--log-facility=-", "--no-ping",
                          "--dhcp-authoritative", range.c_str(), hosts.c_str(),
                          "--dhcp-ignore=tag:!known", leases.c_str()})
    argv.push_back(arg);
  if (!o.logFile.empty()) argv.push_back("--log-dhcp");
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return std::strerror(errno);
  if (pid == 0) {
    // The child: a namespace of its own, then the interface once the parent moved it.
    char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1 || c != 'y' || read(go[0], &c, 1) != 1) _exit(1);
    if (std::system(setup.c_str()) != 0) _exit(1);
    if (!o.logFile.empty()) {
      const int log = open(o.logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (log < 0 || dup2(log, STDERR_FILENO) < 0) _exit(1);
    }
    execv(kDnsmasq, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  pid_ = pid;
  close(ready[1]);
  close(go[0]);
  char c = 0;
  const bool unshared = read(ready[0], &c, 1) == 1 && c == 'y';
  close(ready[0]);
  std::string why;
  if (!unshared)
    why = "cannot make the server's network namespace";
  else if (Sh("ip link set " + o.interface + " netns " + std::to_string(pid)) != 0)
    why = "cannot move " + o.interface + " into the server's namespace";
  else if (write(go[1], "g", 1) != 1)
    why = "the server's process is gone";
  close(go[1]);
  // Ready once its DHCP socket (port 67: 0043) is bound in its namespace.
  const std::string udp = "/proc/" + std::to_string(pid) + "/net/udp";
  if (why.empty() &&
      !WaitFor([&] { return ReadFile(udp).find(":0043 ") != std::string::npos; }, 5000))
    why = "dnsmasq did not start";
  if (!why.empty()) Stop();
  return why;
}

bool DhcpServer::Reload() { return pid_ > 0 && kill(pid_, SIGHUP) == 0; }

void DhcpServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace kolvtest
