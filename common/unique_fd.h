// SPDX-License-Identifier: Apache-2.0
// What the system library and the host share, header only: the owner of a file
// descriptor.
#ifndef KOLV_COMMON_UNIQUE_FD_H_
#define KOLV_COMMON_UNIQUE_FD_H_

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kolv {

// The one owner of a file descriptor: closes it when it goes, unless released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (errno kept) and holds `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // Closes it now: 0, or -errno of close(2) (a write error reported late).
  int Close() {
    const int fd = release();
    return fd < 0 || ::close(fd) == 0 ? 0 : -errno;
  }

 private:
  int fd_ = -1;
};

}  // namespace kolv

#endif  // KOLV_COMMON_UNIQUE_FD_H_
