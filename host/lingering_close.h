// SPDX-License-Identifier: Apache-2.0
// Lingering close of a connection answered before its request body was read: a socket
// closed with unread bytes resets the connection, and a client still sending its body
// then loses the answer it was sent. The socket (a duplicate, so that the library's
// close does not end it) is read and the bytes dropped until the client is done, a
// byte bound or a deadline, and closed only then.
#ifndef KOLV_HOST_LINGERING_CLOSE_H_
#define KOLV_HOST_LINGERING_CLOSE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "clock.h"
#include "unique_fd.h"

namespace kolvhost {

class LingeringClose {
 public:
  static constexpr size_t kMaxSockets = 64;

  // Each socket is read for at most `max_bytes` and `max_time`; at most `max_sockets`
  // linger at once (more are closed at once); `clock` times the deadlines.
  LingeringClose(size_t max_bytes, std::chrono::milliseconds max_time,
                 size_t max_sockets = kMaxSockets, SteadyClock clock = SystemSteadyClock())
      : max_bytes_(max_bytes),
        max_time_(max_time),
        max_sockets_(max_sockets),
        clock_(std::move(clock)) {}
  ~LingeringClose() { Stop(); }
  LingeringClose(const LingeringClose&) = delete;
  LingeringClose& operator=(const LingeringClose&) = delete;

  void Start();
  // Closes every socket left.
  void Stop();

  // Takes over socket `fd` (a duplicate of a connection's, whose answer has been sent
  // whole) and closes it once the client is done sending, or at a bound.
  void Add(kolv::UniqueFd fd);

  size_t lingering();  // sockets held now

 private:
  struct Entry {
    kolv::UniqueFd fd;
    size_t read;
    SteadyTime deadline;
  };
  void Run();

  const size_t max_bytes_;
  const std::chrono::milliseconds max_time_;
  const size_t max_sockets_;
  const SteadyClock clock_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  kolv::UniqueFd wake_[2];  // a pipe: a new socket, or stop
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_LINGERING_CLOSE_H_
