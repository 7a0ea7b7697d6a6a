// SPDX-License-Identifier: Apache-2.0
// The DHCP client of an interface (dhcp_client.h).
#include "dhcp_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dhcp6.h"
#include "exec.h"
#include "ifname.h"
#include "supervise.h"
#include "util.h"

namespace kolvsys {
namespace {

std::string PidFile(const std::string& run_dir, const std::string& ifname) {
  return run_dir + "/udhcpc." + ifname + ".pid";
}
std::string Marker(const std::string& run_dir, const std::string& ifname) {
  return run_dir + "/dhcp." + ifname;
}

// True when `pid` is the client started for `pid_file`: argv[0] "udhcpc" (or a path to
// it) and "-p PID_FILE" among its arguments. A reused pid is not mistaken for it.
bool IsClient(pid_t pid, const std::string& pid_file) {
  return RunsWith(pid, "udhcpc", "-p", pid_file);
}

}  // namespace

pid_t RunningClient(const std::string& run_dir, const std::string& ifname) {
  const std::string pid_file = PidFile(run_dir, ifname);
  return PidFromFile(pid_file, [&pid_file](pid_t pid) { return IsClient(pid, pid_file); });
}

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
  const int rc = StartService(
      client, argv, opts, pid_file, [&pid_file](pid_t p) { return IsClient(p, pid_file); },
      "DHCP client " + client + " on " + ifname);
  if (rc != 0) return rc;
  StartClient6(conf, ifname);  // logged; IPv4 does not wait for IPv6
  return 0;
}

void UnmarkClient(const std::string& run_dir, const std::string& ifname) {
  unlink(Marker(run_dir, ifname).c_str());
}

std::vector<std::string> MarkedClients(const std::string& run_dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(run_dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "dhcp.", 5) == 0 && ValidIfname(e->d_name + 5))
        out.emplace_back(e->d_name + 5);
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kolvsys
