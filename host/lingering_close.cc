// SPDX-License-Identifier: Apache-2.0
#include "lingering_close.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kolvhost {

void LingeringClose::Start() {
  if (thread_.joinable()) return;
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;  // Add then closes at once
  wake_[0].reset(wake[0]);
  wake_[1].reset(wake[1]);
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void LingeringClose::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  if (wake_[1].valid() && write(wake_[1].get(), "x", 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  for (kolv::UniqueFd& fd : wake_) fd.reset();
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

void LingeringClose::Add(kolv::UniqueFd fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!thread_.joinable() || stopping_ || entries_.size() >= max_sockets_) return;  // closed now
  entries_.push_back({std::move(fd), 0, clock_() + max_time_});
  if (write(wake_[1].get(), "x", 1) < 0) {
  }
}

size_t LingeringClose::lingering() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void LingeringClose::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    int timeout_ms = -1;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      const auto now = clock_();
      fds.assign(1, pollfd{wake_[0].get(), POLLIN, 0});
      for (const Entry& e : entries_) {
        fds.push_back(pollfd{e.fd.get(), POLLIN, 0});
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(e.deadline - now).count() + 1;
        timeout_ms = timeout_ms < 0
                         ? static_cast<int>(std::max<long long>(left, 0))
                         : std::min(timeout_ms, static_cast<int>(std::max<long long>(left, 0)));
      }
    }
    if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return;
    char sink[16384];
    while (read(wake_[0].get(), sink, sizeof sink) > 0) {
    }
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = clock_();
    // Entries added meanwhile are past the end of `fds`: polled next round.
    for (size_t i = 1; i < fds.size(); ++i) {
      auto it = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return e.fd.get() == fds[i].fd; });
      if (it == entries_.end()) continue;
      bool done = now >= it->deadline;
      if (!done && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = recv(it->fd.get(), sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) it->read += static_cast<size_t>(n);
        done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || it->read > max_bytes_;
      }
      if (done) entries_.erase(it);  // closes it
    }
  }
}

}  // namespace kolvhost
