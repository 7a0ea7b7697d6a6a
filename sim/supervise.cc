// SPDX-License-Identifier: Apache-2.0
// kolv-sim-init supervise: the process of `kolv-sim run` once its options are read.
//
//   kolv-sim-init supervise [--stop-ms MS] -- BOOT [ARG]...
//
// It blocks SIGTERM, SIGINT and SIGHUP before anything else (SIGINT stays ignored when
// it was: a background job's), so a signal at any moment ends the run with a
// teardown. It is the subreaper of everything it starts, and starts:
//   - BOOT, the boot script, with requests on fd 3 and one answer line each on fd 4,
//     and KOLV_SIM_PID (this process) in its environment;
//   - the parts that BOOT asks for, each in a process group of its own, stdin
//     /dev/null, SIGKILL as its parent-death signal.
// Requests are NUL-terminated fields:
//   lock PATH            takes an exclusive flock of PATH, held until the run ends:
//                        "ok", "busy" (another holds it), or "error TEXT"
//   state RUN LOG        the run folder (removed at the teardown, RUN/sim.pid first)
//                        and the log folder (LOG/kolv-sim.log gets each message with
//                        the time): "ok"
//   part WHAT KIND OUT ERR N ARG...
//                        starts ARG... (N of them; PATH searched): WHAT names it for
//                        people; KIND is "pid1" when its one child is the first
//                        process of the instance's PID namespace, else "part"; OUT and
//                        ERR are files its stdout and stderr append to ("" keeps this
//                        process's own; ERR equal to OUT shares it): "pid PID" or
//                        "error TEXT"
//   alive PID            "yes" while that part runs, else "no"
// A part that ends during the boot is the boot's to notice (it waits for each step);
// once BOOT has ended with status 0 (after its ready line), the first part to end is
// named with how it ended ("ended by itself: signal KILL"), those that end with it
// within 200 ms as "also ended", and the run stops with status 1. When BOOT fails, the
// run stops with its status ("start failed" once the state is known); a BOOT that
// started no part (--help) ends it with status 0.
//
// The teardown: BOOT, if it runs (SIGTERM, then SIGKILL); SIGTERM to the first process
// of the PID namespace (kolv-sim-init there passes it on to every other process of the
// namespace and ends once they have), at most MS + 2000 ms, then SIGKILL; the other
// parts, then what is left of this process's children: SIGTERM, at most MS, then
// SIGKILL, at most MS. Every wait is on the processes' pidfds; a signal goes only to
// an unreaped child (or the first child of an unreaped pid1 part), so it cannot reach
// a process of another instance. Last, RUN goes. Messages go to stderr as
// "kolv-sim: ...".
#include "supervise.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kolvsim {
namespace {

constexpr int kRequestFd = 3;  // in BOOT
constexpr int kAnswerFd = 4;
constexpr long long kAlsoEndedMs = 200;
constexpr long long kPid1GraceMs = 2000;
constexpr long long kTickMs = 100;

// The system calls themselves (pidfds are close-on-exec; the C library's declarations
// of them miss C linkage).
int pidfd_open(pid_t pid, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, info, flags));
}

// How a process ended, for people: a signal also when its exit status is 128+N (a
// part that runs through nsenter, unshare or a shell ends as its program did).
std::string HowEnded(int status) {
  int sig = 0;
  if (WIFSIGNALED(status)) {
    sig = WTERMSIG(status);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) > 128 && WEXITSTATUS(status) < 192) {
    sig = WEXITSTATUS(status) - 128;
  }
  if (sig == 0) return "exit status " + std::to_string(WEXITSTATUS(status));
  const char* name = sigabbrev_np(sig);
  return "signal " + (name ? std::string(name) : std::to_string(sig));
}

struct Child {
  std::string what;
  pid_t pid = -1;
  int pidfd = -1;
  bool pid1 = false;
  bool ended = false;
  int status = 0;
  int order = 0;  // 1 for the first to end, ...
};

class Supervisor {
 public:
  Supervisor(long long stop_ms, sigset_t signals) : stop_ms_(stop_ms), signals_(signals) {}
  int Run(std::vector<std::string> boot);

 private:
  void Say(const std::string& text);
  bool Spawn(Child* c, const std::vector<std::string>& argv, int out, int err, bool boot);
  void Reap();
  bool Signalled();
  void ReadRequests();
  bool TakeRequest(std::vector<std::string>* fields);
  void Serve(const std::vector<std::string>& req);
  void Answer(const std::string& line);
  void WaitAny(long long ms);
  bool WaitEnded(const std::vector<Child*>& which, long long ms);
  void Stop(const std::vector<Child*>& which, long long ms);
  bool Teardown();
  std::vector<Child*> Running();
  int ReportEnded();

  long long stop_ms_;
  sigset_t signals_;
  int sigfd_ = -1;
  int requests_ = -1;  // the read end of BOOT's requests; -1 once closed
  int answers_ = -1;
  std::string buf_;
  std::unique_ptr<Child> boot_;
  std::vector<std::unique_ptr<Child>> parts_;  // orphans found at the teardown too
  int ended_ = 0;
  bool signalled_ = false;
  int lock_fd_ = -1;
  std::string run_dir_, log_dir_;
};

void Supervisor::Say(const std::string& text) {
  std::string line = "kolv-sim: " + text + "\n";
  if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // The terminal may be gone: the teardown goes on.
  }
  if (log_dir_.empty()) return;
  int fd =
      open((log_dir_ + "/kolv-sim.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  char when[32];
  time_t now = time(nullptr);
  tm local;
  strftime(when, sizeof when, "%F %T ", localtime_r(&now, &local));
  std::string logged = when + text + "\n";
  if (write(fd, logged.data(), logged.size()) < 0) {
  }
  close(fd);
}

// Forks and runs argv; BOOT gets the request pipes, a part its own process group and
// stdin /dev/null. False (with the reason said) when it cannot fork.
bool Supervisor::Spawn(Child* c, const std::vector<std::string>& argv, int out, int err,
                       bool boot) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int request_w = -1, answer_r = -1;
  if (boot) {
    int req[2], ans[2];
    if (pipe2(req, O_CLOEXEC) != 0 || pipe2(ans, O_CLOEXEC) != 0) {
      Say(std::string("cannot make a pipe: ") + std::strerror(errno));
      return false;
    }
    // Above the numbers BOOT gets them as, so that dup2 below clears close-on-exec.
    requests_ = fcntl(req[0], F_DUPFD_CLOEXEC, 10);
    request_w = fcntl(req[1], F_DUPFD_CLOEXEC, 10);
    answer_r = fcntl(ans[0], F_DUPFD_CLOEXEC, 10);
    answers_ = fcntl(ans[1], F_DUPFD_CLOEXEC, 10);
    for (int fd : {req[0], req[1], ans[0], ans[1]}) close(fd);
  }
  int null_fd = boot ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    Say(std::string("cannot fork: ") + std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (boot) {
      dup2(request_w, kRequestFd);
      dup2(answer_r, kAnswerFd);
      setenv("KOLV_SIM_PID", std::to_string(parent).c_str(), 1);
    } else {
      setpgid(0, 0);
      if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    }
    if (out >= 0) dup2(out, STDOUT_FILENO);
    if (err >= 0) dup2(err, STDERR_FILENO);
    execvp(args[0], args.data());
    std::string msg =
        std::string("kolv-sim: cannot run ") + args[0] + ": " + std::strerror(errno) + "\n";
    if (write(STDERR_FILENO, msg.data(), msg.size()) < 0) {
    }
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  if (boot) {
    close(request_w);
    close(answer_r);
  }
  c->pid = pid;
  c->pidfd = pidfd_open(pid, 0);  // unreaped: it is that child
  return true;
}

// Reaps every child that has ended: a known one keeps its status and its order.
void Supervisor::Reap() {
  int status;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    Child* c = boot_ && boot_->pid == pid ? boot_.get() : nullptr;
    for (auto& p : parts_) {
      if (p->pid == pid) c = p.get();
    }
    if (!c) continue;  // an orphan that ended
    c->ended = true;
    c->status = status;
    c->order = ++ended_;
  }
}

// Takes the pending signals: true once SIGTERM, SIGINT or SIGHUP came.
bool Supervisor::Signalled() {
  signalfd_siginfo info;
  while (read(sigfd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (info.ssi_signo != SIGCHLD) signalled_ = true;
  }
  return signalled_;
}

void Supervisor::Answer(const std::string& line) {
  std::string text = line + "\n";
  if (answers_ >= 0 && write(answers_, text.data(), text.size()) < 0) {
    // BOOT is gone; its end is seen by its pidfd.
  }
}

// One whole request from the front of buf_, or false (it is not all there yet).
bool Supervisor::TakeRequest(std::vector<std::string>* fields) {
  fields->clear();
  size_t pos = 0;
  auto next = [&]() {
    size_t end = buf_.find('\0', pos);
    if (end == std::string::npos) return false;
    fields->push_back(buf_.substr(pos, end - pos));
    pos = end + 1;
    return true;
  };
  if (!next()) return false;
  const std::string word = (*fields)[0];  // a copy: fields grows
  size_t want = 1;
  if (word == "lock" || word == "alive") want = 2;
  if (word == "state") want = 3;
  if (word == "part") want = 6;
  while (fields->size() < want) {
    if (!next()) return false;
  }
  if (word == "part") {
    const std::string n = (*fields)[5];
    if (n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != std::string::npos) {
      fields->clear();  // malformed: answered as such
      fields->push_back("part");
    } else {
      want += std::stoul(n);
      while (fields->size() < want) {
        if (!next()) return false;
      }
    }
  }
  buf_.erase(0, pos);
  return true;
}

void Supervisor::ReadRequests() {
  char chunk[4096];
  ssize_t n = read(requests_, chunk, sizeof chunk);
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    close(requests_);
    requests_ = -1;
    return;
  }
  buf_.append(chunk, static_cast<size_t>(n));
  std::vector<std::string> req;
  while (requests_ >= 0 && TakeRequest(&req)) Serve(req);
}

void Supervisor::Serve(const std::vector<std::string>& req) {
  const std::string& word = req[0];
  if (word == "lock") {
    int fd = open(req[1].c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Answer("error cannot open " + req[1] + ": " + std::strerror(errno));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      close(fd);
      return Answer(e == EWOULDBLOCK ? "busy" : "error flock " + req[1] + ": " + std::strerror(e));
    }
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = fd;
    return Answer("ok");
  }
  if (word == "state") {
    run_dir_ = req[1];
    log_dir_ = req[2];
    return Answer("ok");
  }
  if (word == "alive") {
    for (auto& p : parts_) {
      if (std::to_string(p->pid) == req[1]) return Answer(p->ended ? "no" : "yes");
    }
    return Answer("no");
  }
  if (word == "part" && req.size() > 6) {
    auto c = std::make_unique<Child>();
    c->what = req[1];
    c->pid1 = req[2] == "pid1";
    int out = -1, err = -1;
    for (int i : {3, 4}) {
      if (req[i].empty()) continue;
      int fd = i == 4 && req[4] == req[3]
                   ? out
                   : open(req[i].c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (out >= 0) close(out);
        return Answer("error cannot open " + req[i] + ": " + std::strerror(errno));
      }
      (i == 3 ? out : err) = fd;
    }
    bool ok = Spawn(c.get(), std::vector<std::string>(req.begin() + 6, req.end()), out, err, false);
    if (out >= 0) close(out);
    if (err >= 0 && err != out) close(err);
    if (!ok) return Answer("error cannot start " + c->what);
    Answer("pid " + std::to_string(c->pid));
    parts_.push_back(std::move(c));
    return;
  }
  Answer("error bad request " + word);
  close(requests_);  // no telling where the next one starts
  requests_ = -1;
}

std::vector<Child*> Supervisor::Running() {
  std::vector<Child*> out;
  for (auto& p : parts_) {
    if (!p->ended) out.push_back(p.get());
  }
  return out;
}

// Waits for a signal, a request, or a child's end, at most ms (-1: no bound).
void Supervisor::WaitAny(long long ms) {
  std::vector<pollfd> fds{{sigfd_, POLLIN, 0}};
  if (requests_ >= 0 && boot_ && !boot_->ended && !signalled_)
    fds.push_back({requests_, POLLIN, 0});
  if (boot_ && !boot_->ended && boot_->pidfd >= 0) fds.push_back({boot_->pidfd, POLLIN, 0});
  for (Child* c : Running()) {
    if (c->pidfd >= 0) fds.push_back({c->pidfd, POLLIN, 0});
  }
  int timeout = ms < 0 ? -1 : static_cast<int>(ms);
  if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
    timespec tick{0, kTickMs * 1000 * 1000};
    nanosleep(&tick, nullptr);
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].fd == requests_ && (fds[i].revents & (POLLIN | POLLHUP))) ReadRequests();
  }
  Reap();
}

// True once each of `which` has ended, within ms.
bool Supervisor::WaitEnded(const std::vector<Child*>& which, long long ms) {
  const long long end = NowMs() + ms;
  for (;;) {
    Reap();
    std::vector<pollfd> fds;
    for (Child* c : which) {
      if (!c->ended) fds.push_back({c->pidfd, POLLIN, 0});
    }
    if (fds.empty()) return true;
    long long left = end - NowMs();
    if (left <= 0) return false;
    fds.push_back({sigfd_, POLLIN, 0});  // SIGCHLD and signals, taken so poll sleeps
    poll(fds.data(), fds.size(), static_cast<int>(left < kTickMs ? left : kTickMs));
    Signalled();
  }
}

// SIGTERM to those of `which` that run, at most ms, then SIGKILL, at most ms.
void Supervisor::Stop(const std::vector<Child*>& which, long long ms) {
  for (int sig : {SIGTERM, SIGKILL}) {
    Reap();
    for (Child* c : which) {
      if (!c->ended) pidfd_send_signal(c->pidfd, sig, nullptr, 0);
    }
    if (WaitEnded(which, ms)) return;
  }
}

// The first child of an unreaped child, or 0 (none yet).
pid_t FirstChildOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return 0;
  long child = 0;
  if (std::fscanf(f, "%ld", &child) != 1) child = 0;
  std::fclose(f);
  return static_cast<pid_t>(child);
}

// This process's children that are not known as parts (their parents ended first).
std::vector<pid_t> Orphans(const std::vector<std::unique_ptr<Child>>& known, const Child* boot) {
  std::vector<pid_t> out;
  pid_t self = getpid();
  std::string path =
      "/proc/" + std::to_string(self) + "/task/" + std::to_string(self) + "/children";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return out;
  long pid;
  while (std::fscanf(f, "%ld", &pid) == 1) {
    bool ours = boot && boot->pid == pid;
    for (auto& k : known) ours = ours || k->pid == pid;
    if (!ours) out.push_back(static_cast<pid_t>(pid));
  }
  std::fclose(f);
  return out;
}

bool Supervisor::Teardown() {
  signalled_ = true;                                               // no more requests
  if (!run_dir_.empty()) unlink((run_dir_ + "/sim.pid").c_str());  // ctl refuses from now on
  if (boot_ && boot_->pid > 0) Stop({boot_.get()}, stop_ms_);
  // The PID namespace: SIGTERM to its first process until it has handlers (before, the
  // kernel drops it) and its unshare has ended, or SIGKILL.
  for (Child* c : Running()) {
    if (!c->pid1) continue;
    const long long end = NowMs() + stop_ms_ + kPid1GraceMs;
    int init = -1;  // its pidfd
    while (!c->ended && NowMs() < end) {
      if (init < 0) {
        pid_t pid = FirstChildOf(c->pid);
        if (pid > 0) init = pidfd_open(pid, 0);
      }
      if (init >= 0) pidfd_send_signal(init, SIGTERM, nullptr, 0);
      WaitEnded({c}, kTickMs);
    }
    if (!c->ended) {
      Say("kolv-sim-init did not end after SIGTERM; SIGKILL");
      if (init >= 0) pidfd_send_signal(init, SIGKILL, nullptr, 0);
      Stop({c}, stop_ms_);
    }
    if (init >= 0) close(init);
  }
  Stop(Running(), stop_ms_);
  // What is left of the children of the parts and of BOOT.
  for (int round = 0; round < 3; ++round) {
    std::vector<pid_t> orphans = Orphans(parts_, boot_.get());
    if (orphans.empty()) break;
    std::vector<Child*> which;
    for (pid_t pid : orphans) {
      auto c = std::make_unique<Child>();
      c->what = "pid " + std::to_string(pid);
      c->pid = pid;
      c->pidfd = pidfd_open(pid, 0);
      if (c->pidfd < 0) continue;
      which.push_back(c.get());
      parts_.push_back(std::move(c));
    }
    Stop(which, stop_ms_);
  }
  Reap();
  std::string left;
  for (Child* c : Running()) left += (left.empty() ? "" : " ") + std::to_string(c->pid);
  bool ok = left.empty();
  if (!ok) Say("processes left after SIGKILL: " + left);
  // Namespaces, veths and mounts went with their last process.
  if (!run_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(run_dir_, ec);
    if (ec) {
      Say("cannot remove " + run_dir_ + ": " + ec.message());
      ok = false;
    }
  }
  return ok;
}

// Names the part that ended first and those that ended with it; returns 1.
int Supervisor::ReportEnded() {
  const long long end = NowMs() + kAlsoEndedMs;
  for (long long left; !Running().empty() && (left = end - NowMs()) > 0;) {
    WaitAny(left);
    if (Signalled()) break;
  }
  std::vector<Child*> ended;
  for (auto& p : parts_) {
    if (p->ended) ended.push_back(p.get());
  }
  std::sort(ended.begin(), ended.end(), [](Child* a, Child* b) { return a->order < b->order; });
  for (size_t i = 0; i < ended.size(); ++i) {
    Say(ended[i]->what + (i == 0 ? " ended by itself: " : " also ended: ") +
        HowEnded(ended[i]->status));
  }
  Say("stopping (logs in " + log_dir_ + ")");
  Teardown();
  return 1;
}

int Supervisor::Run(std::vector<std::string> boot) {
  sigfd_ = signalfd(-1, &signals_, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sigfd_ < 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    Say(std::string("kolv-sim-init: ") + std::strerror(errno));
    return 1;
  }
  boot_ = std::make_unique<Child>();
  boot_->what = "the boot";
  if (!Signalled() && !Spawn(boot_.get(), boot, -1, -1, true)) return 1;
  bool booted = false;
  for (;;) {
    if (Signalled()) {
      Say("stopping");
      if (!Teardown()) return 1;
      Say("stopped: no process, namespace, mount or veth left");
      return 0;
    }
    if (!booted && (boot_->pid < 0 || boot_->ended)) {
      int code = boot_->pid < 0 || !WIFEXITED(boot_->status) ? 1 : WEXITSTATUS(boot_->status);
      if (code != 0) {
        struct stat st;
        if (!log_dir_.empty() && stat(log_dir_.c_str(), &st) == 0) {
          Say("start failed; logs in " + log_dir_);
        }
        return Teardown() ? code : 1;
      }
      booted = true;  // after its ready line: the parts are watched from now on
      if (parts_.empty()) return Teardown() ? 0 : 1;  // none asked for (--help)
    }
    if (booted && Running().size() < parts_.size()) return ReportEnded();
    WaitAny(-1);
  }
}

}  // namespace

long long NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int Supervise(int argc, char** argv) {
  // The signals first: from here on, each one is taken.
  sigset_t signals;
  sigemptyset(&signals);
  struct sigaction old {};
  sigaction(SIGINT, nullptr, &old);
  for (int sig : {SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&signals, sig);
  if (old.sa_handler != SIG_IGN) sigaddset(&signals, SIGINT);  // else a background job's
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // the terminal may be gone: the teardown goes on

  long long stop_ms = 5000;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--stop-ms") == 0) {
    stop_ms = std::atoll(argv[i + 1]);
    i += 2;
  }
  if (i >= argc || std::strcmp(argv[i], "--") != 0 || i + 1 >= argc || stop_ms <= 0) {
    std::fprintf(stderr, "usage: kolv-sim-init supervise [--stop-ms MS] -- BOOT [ARG]...\n");
    return 2;
  }
  std::vector<std::string> boot(argv + i + 1, argv + argc);
  Supervisor s(stop_ms, signals);
  return s.Run(std::move(boot));
}

}  // namespace kolvsim
