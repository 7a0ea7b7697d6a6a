// SPDX-License-Identifier: Apache-2.0
#include "io_faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
ssize_t __real_write(int fd, const void* buf, size_t n);
int __real_fsync(int fd);
int __real_rename(const char* from, const char* to);
int __real_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
int __real_link(const char* from, const char* to);
int __real_close(int fd);
}

namespace kolvtest {

IoFaults g_io_faults;

namespace {

bool Fail(IoCall k) {
  IoFaults& f = g_io_faults;
  if (!f.armed) return false;
  if (++f.seen[k] != f.nth || f.kind != k) return false;
  f.fired = true;
  return true;
}

int Failed() {
  errno = g_io_faults.err;
  return -1;
}

}  // namespace
}  // namespace kolvtest

using kolvtest::g_io_faults;

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  if (kolvtest::Fail(kolvtest::kWrite)) return kolvtest::Failed();
  if (g_io_faults.armed && g_io_faults.short_writes && n > 7) n = 7;
  return __real_write(fd, buf, n);
}

extern "C" int __wrap_fsync(int fd) {
  struct stat st {};
  const bool folder = g_io_faults.armed && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  if (kolvtest::Fail(kolvtest::kFsync)) {
    g_io_faults.fired_on_folder = folder;
    return kolvtest::Failed();
  }
  return __real_fsync(fd);
}

extern "C" int __wrap_rename(const char* from, const char* to) {
  if (kolvtest::Fail(kolvtest::kRename)) return kolvtest::Failed();
  return __real_rename(from, to);
}

extern "C" int __wrap_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                unsigned flags) {
  if (g_io_faults.armed && g_io_faults.no_rename_flags && flags != 0) {
    errno = EINVAL;
    return -1;
  }
  if (kolvtest::Fail(kolvtest::kRename)) return kolvtest::Failed();
  return __real_renameat2(from_dir, from, to_dir, to, flags);
}

extern "C" int __wrap_link(const char* from, const char* to) {
  if (kolvtest::Fail(kolvtest::kRename)) return kolvtest::Failed();
  return __real_link(from, to);
}

// As Linux does: the descriptor is released even when close reports an error.
extern "C" int __wrap_close(int fd) {
  const int flags = g_io_faults.armed ? fcntl(fd, F_GETFL) : 0;
  if (kolvtest::Fail(kolvtest::kClose)) {
    g_io_faults.fired_on_written_file = flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
    __real_close(fd);
    return kolvtest::Failed();
  }
  return __real_close(fd);
}
