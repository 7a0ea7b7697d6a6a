// SPDX-License-Identifier: Apache-2.0
// kolv-sim-init: the supervisor of an emulator run, and the first process of the
// instance's PID namespace.
//
//   kolv-sim-init supervise [--stop-ms MS] -- BOOT [ARG]...   (supervise.cc)
//
// Every process of an instance (namespace holders, DHCP server and client, web API
// host, the commands of `kolv-sim ctl`) runs in one PID namespace whose first process
// is this one. When it ends, the kernel kills every other process of the namespace, so
// an instance is ended whole without looking at any process by its namespaces, and
// can never reach a process of another instance or of a test.
//
//   kolv-sim-init [STOP_MS]
//   kolv-sim-init --version
//
// As the first process it reaps the processes that are handed to it (the DHCP client
// daemonizes). On SIGTERM, SIGINT or SIGHUP it sends SIGTERM to every other process of the
// namespace and waits until they have ended, at most STOP_MS (default 5000); it then ends, with
// status 0 when they all ended, else 1 after naming those still there (the kernel
// kills them with SIGKILL). Its messages go to stderr.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kolv_version.h"
#include "supervise.h"

namespace {

void Nothing(int) {}

void ReapAll() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// "PID NAME ..." of the processes other than this one, from the namespace's /proc
// (the appliance mounts one); empty when that /proc is not there.
std::string Others() {
  std::string out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || std::strcmp(e->d_name, "1") == 0) continue;
    std::string comm;
    if (FILE* f = std::fopen((std::string("/proc/") + e->d_name + "/comm").c_str(), "re")) {
      char buf[64] = "";
      if (std::fgets(buf, sizeof buf, f)) comm = buf;
      std::fclose(f);
    }
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out += std::string(out.empty() ? "" : ", ") + e->d_name + " " + comm;
  }
  closedir(d);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kolv-sim-init %s\n", KOLV_VERSION_TEXT);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "supervise") == 0)
    return kolvsim::Supervise(argc - 1, argv + 1);
  const long long stop_ms = argc > 1 ? std::atoll(argv[1]) : 5000;
  if (getpid() != 1) {
    std::fprintf(stderr, "kolv-sim-init: must be the first process of a PID namespace\n");
    return 2;
  }
  // The first process of a PID namespace gets only the signals it handles: handlers
  // first, then the signals blocked and taken with sigwaitinfo.
  sigset_t set;
  sigemptyset(&set);
  struct sigaction sa {};
  sa.sa_handler = Nothing;
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) {
    sigaction(sig, &sa, nullptr);
    sigaddset(&set, sig);
  }
  sigprocmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    siginfo_t info;
    int sig = sigwaitinfo(&set, &info);
    if (sig == SIGCHLD) {
      ReapAll();
      continue;
    }
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) break;
  }
  // kill(-1) from inside reaches exactly the namespace's other processes.
  kill(-1, SIGTERM);
  const long long end = kolvsim::NowMs() + stop_ms;
  for (;;) {
    ReapAll();
    if (kill(-1, 0) != 0 && errno == ESRCH) return 0;
    long long left = end - kolvsim::NowMs();
    if (left <= 0) break;
    timespec tick{0, 20 * 1000 * 1000};
    siginfo_t info;
    sigtimedwait(&set, &info, &tick);  // a SIGCHLD, or the tick
  }
  std::fprintf(stderr, "kolv-sim-init: still running %lld ms after SIGTERM, killed: %s\n", stop_ms,
               Others().c_str());
  return 1;
}
