// SPDX-License-Identifier: Apache-2.0
#include "http_loop.h"

#include <microhttpd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "log.h"

namespace kolvhost {
namespace {

// SIGPIPE blocked on this thread while the library runs (it may sendfile to a socket
// whose peer has gone); a SIGPIPE raised meanwhile is taken, not left pending for the
// programs that a module starts on this thread later.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~NoSigpipe() {
    if (sigismember(&old_, SIGPIPE)) return;
    const timespec now{0, 0};
    while (sigtimedwait(&set_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t set_, old_;
};

void Drain(int fd) {
  uint64_t n;
  while (read(fd, &n, sizeof n) == sizeof n) {
  }
}

// Waits on epoll set `set` up to `timeout_ms` and clears the wake-ups in it (the
// library's own descriptor is cleared by the library).
void Wait(int set, int timeout_ms, int mhd_fd) {
  epoll_event ev[4];
  const int n = epoll_wait(set, ev, 4, timeout_ms);
  for (int i = 0; i < n; ++i)
    if (ev[i].data.fd != mhd_fd) Drain(ev[i].data.fd);
}

int Add(int set, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev);
}

}  // namespace

HttpLoop::~HttpLoop() { Stop(); }

int HttpLoop::Start(MHD_Daemon* daemon, std::string* error) {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (!info || info->epoll_fd < 0) {
    *error = "the HTTP library has no epoll descriptor";
    return -1;
  }
  for (int i = 0; i < 2; ++i) {
    set_[i].reset(epoll_create1(EPOLL_CLOEXEC));
    wake_[i].reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!set_[i].valid() || !wake_[i].valid() || Add(set_[i].get(), wake_[i].get()) != 0) {
      *error = std::string("cannot make the HTTP event loop: ") + std::strerror(errno);
      return -1;
    }
  }
  timer_.reset(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  resumed_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!timer_.valid() || !resumed_.valid() || Add(set_[0].get(), timer_.get()) != 0 ||
      Add(set_[0].get(), resumed_.get()) != 0 || Add(set_[0].get(), info->epoll_fd) != 0) {
    *error = std::string("cannot make the HTTP event loop: ") + std::strerror(errno);
    return -1;
  }
  daemon_ = daemon;
  mhd_fd_ = info->epoll_fd;
  owner_ = 0;
  started_ = true;
  thread_ = std::thread([this] { Run(); });
  return 0;
}

void HttpLoop::Resume(MHD_Connection* c) {
  MHD_resume_connection(c);
  // Level-triggered and moved with the library's descriptor: whichever thread polls,
  // now or after a hand-over, sees it.
  const uint64_t one = 1;
  if (write(resumed_.get(), &one, sizeof one) < 0)
    Log(LOG_ERR, "HTTP loop: cannot wake for a resumed connection: %s", std::strerror(errno));
}

void HttpLoop::WithLibrary(const std::function<void()>& f) {
  std::lock_guard<std::mutex> lock(mu_);
  f();
}

void HttpLoop::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_ || stopped_) return;
    stopped_ = true;
  }
  Wake();
  const uint64_t one = 1;
  if (write(wake_[0].get(), &one, sizeof one) < 0)
    Log(LOG_ERR, "HTTP loop: %s", std::strerror(errno));
  if (thread_.joinable()) thread_.join();
}

int HttpLoop::TimeoutLocked() const {
  MHD_UNSIGNED_LONG_LONG ms = 0;
  if (MHD_get_timeout(daemon_, &ms) != MHD_YES) return -1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void HttpLoop::MoveTo(int who) {
  if (owner_ == who) return;
  for (int fd : {mhd_fd_, resumed_.get()})
    epoll_ctl(set_[owner_].get(), EPOLL_CTL_DEL, fd, nullptr);
  if (Add(set_[who].get(), mhd_fd_) != 0 || Add(set_[who].get(), resumed_.get()) != 0) {
    // Never seen; the HTTP thread then keeps serving, its set regaining the descriptors.
    Log(LOG_ERR, "HTTP loop: cannot hand the library over: %s", std::strerror(errno));
    for (int fd : {mhd_fd_, resumed_.get()}) {
      epoll_ctl(set_[who].get(), EPOLL_CTL_DEL, fd, nullptr);
      Add(set_[0].get(), fd);
    }
    owner_ = 0;
    return;
  }
  owner_ = who;
  if (who != 0) return;
  // The HTTP thread sleeps without a limit while it does not poll: it is woken when the
  // library's next timeout falls due, as it would have been had it polled all along.
  const int ms = TimeoutLocked();
  if (ms < 0) return;
  itimerspec t{};
  t.it_value.tv_sec = ms / 1000;
  t.it_value.tv_nsec = (ms % 1000) * 1000000L + 1;  // never 0, which disarms
  timerfd_settime(timer_.get(), 0, &t, nullptr);
}

void HttpLoop::Run() {
  // The library may sendfile; this thread starts no programs.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    int timeout = -1;
    if (owner_ == 0) {
      MHD_run(daemon_);
      timeout = TimeoutLocked();
    }
    lock.unlock();
    Wait(set_[0].get(), timeout, mhd_fd_);
    lock.lock();
  }
}

bool HttpLoop::Acquire() {
  // The HTTP thread inside the library is awake and sees the resumed connection by
  // itself: the dispatcher goes on with its next call instead of waiting for it.
  std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || !started_ || stopped_) return false;
  MoveTo(1);
  return true;
}

bool HttpLoop::Idle(const std::function<bool()>& has_work) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!started_ || stopped_) return false;
  // Acquired for a call's answer: the library sends it now, whatever waits next. What
  // woke for the resumed connection is cleared first, so the HTTP thread, taking over,
  // is not woken for it.
  bool answer = owner_ == 1;
  MoveTo(1);
  {
    NoSigpipe no_sigpipe;
    if (answer) Drain(resumed_.get());
    while (answer || !has_work()) {
      answer = false;
      MHD_run(daemon_);
      if (has_work()) break;
      const int timeout = TimeoutLocked();
      lock.unlock();
      Wait(set_[1].get(), timeout, mhd_fd_);
      lock.lock();
      if (stopped_) return false;
    }
  }
  MoveTo(0);
  return true;
}

void HttpLoop::Wake() {
  const uint64_t one = 1;
  if (wake_[1].valid() && write(wake_[1].get(), &one, sizeof one) < 0)
    Log(LOG_ERR, "HTTP loop: %s", std::strerror(errno));
}

}  // namespace kolvhost
