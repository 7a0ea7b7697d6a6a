// SPDX-License-Identifier: Apache-2.0
// Snapshots of parsed key-value files (see kvcache.h for when one may be used).
#include "kvcache.h"

#include <linux/magic.h>
#include <pthread.h>
#include <sys/statfs.h>
#include <sys/timerfd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "util.h"

namespace kolvsys {
namespace {

// The configuration, kolvinfo, and a few records and the factory MAC per interface.
constexpr size_t kMaxEntries = 12;
constexpr int64_t kFineMarginNs = 100'000'000;      // ticks of the coarse clock, with room
constexpr int64_t kCoarseMarginNs = 3'000'000'000;  // FAT's 2 s and a tick
constexpr unsigned long kUbifsMagic = 0x24051905;   // not in <linux/magic.h>
// The quick check of the clock: CLOCK_REALTIME less CLOCK_MONOTONIC moves only when the
// clock is set (a slew moves both alike). Read between two monotonic readings at most
// kQuickSpanNs apart, it may differ from the last watched offset by kQuickSlackNs.
constexpr int64_t kQuickSpanNs = 20'000;
constexpr int64_t kQuickSlackNs = 50'000;
constexpr mode_t kReadByAll = S_IRUSR | S_IRGRP | S_IROTH;

struct Entry {
  std::string path;
  int64_t read_ns;  // the moment its read began
  dev_t dev;
  ino_t ino;
  off_t size;
  struct timespec mtime, ctime;
  mode_t mode;
  uid_t euid;
  gid_t egid;
  bool any_reader;  // mode r--r--r-- or more and no ACL: credentials need no check
  std::shared_ptr<const KvKeys> keys;       // a key-value file's, or
  std::shared_ptr<const std::string> text;  // what a caller made of another file
};

struct State {
  std::mutex mu;
  std::vector<Entry> entries;   // most recently used first
  UniqueFd clock_fd;            // a timerfd cancelled when the clock is set
  bool offset_known = false;    // clock_offset_ns was taken (not preempted midway)
  int64_t clock_offset_ns = 0;  // CLOCK_REALTIME less CLOCK_MONOTONIC at the last watch
  uint64_t epoch = 0;           // counts the times snapshots were all dropped
  uint64_t hits = 0;            // under the lock: 32-bit CPUs may lack 64-bit atomics
  bool foreign_known = false;   // foreign_dev is a filesystem that is never kept (procfs),
  dev_t foreign_dev = 0;        // so its files need no fstatfs() (at worst one is not kept)
};

std::atomic<KvCacheClock> g_clock{nullptr};

struct timespec Now() {
  if (const KvCacheClock clock = g_clock.load(std::memory_order_relaxed)) return clock();
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

void ForgetAll(State& s) {
  s.entries.clear();
  ++s.epoch;
}

void DropInChild();

State& TheState() {
  static State* state = [] {
    auto* s = new State;  // never destroyed: lookups may run during exit
    pthread_atfork([] { TheState().mu.lock(); }, [] { TheState().mu.unlock(); }, DropInChild);
    return s;
  }();
  return *state;
}

// The child's clock watch would be its parent's (one timerfd, shared): it starts anew.
void DropInChild() {
  State& s = TheState();
  s.clock_fd.reset();
  ForgetAll(s);
  s.mu.unlock();
}

// Local filesystems whose times come from this machine's clock.
bool LocalFilesystem(long type) {
  switch (static_cast<unsigned long>(type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3, ext4
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case kUbifsMagic:
    case JFFS2_SUPER_MAGIC:
    case SQUASHFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

bool ArmClockWatch(int fd) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct itimerspec when {};
  when.it_value.tv_sec = now.tv_sec + 100 * 24 * 3600;
  return timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) == 0;
}

int64_t Ns(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t RealNs(clockid_t clock) {
  struct timespec t {};
  clock_gettime(clock, &t);
  return Ns(t);
}

// CLOCK_REALTIME less CLOCK_MONOTONIC, or false when the readings were too far apart
// (the thread was preempted between them).
bool ClockOffset(int64_t* offset) {
  const int64_t before = RealNs(CLOCK_MONOTONIC);
  const int64_t real = RealNs(CLOCK_REALTIME);
  const int64_t after = RealNs(CLOCK_MONOTONIC);
  if (after - before > kQuickSpanNs) return false;
  *offset = real - before - (after - before) / 2;
  return true;
}

// Under the lock: drops every snapshot when the clock may have been set since the
// last check. False when the clock cannot be watched (then nothing is kept). With
// `quick`, the clock's offset (no system call) stands for the watch while it is where
// it was before the watch was last read; a setting by less than kQuickSlackNs is then
// seen when the next snapshot is kept (an offer reads the watch), so within
// kKvCacheMaxAgeNs. The offset is taken before the watch is read or armed: a setting
// after that shows in both.
bool WatchClock(State& s, bool quick = false) {
  int64_t offset = 0;
  const bool offset_known = ClockOffset(&offset);
  if (!s.clock_fd.valid()) {
    UniqueFd fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!fd.valid() || !ArmClockWatch(fd.get())) return false;
    s.clock_fd = std::move(fd);
    ForgetAll(s);
  } else if (quick && offset_known && s.offset_known &&
             std::abs(offset - s.clock_offset_ns) <= kQuickSlackNs) {
    return true;
  } else {
    uint64_t expirations;
    if (read(s.clock_fd.get(), &expirations, sizeof expirations) >= 0 || errno != EAGAIN) {
      // Cancelled (the clock was set), or expired after 100 days unwatched: start anew.
      ForgetAll(s);
      if (!ArmClockWatch(s.clock_fd.get())) {
        s.clock_fd.reset();
        return false;
      }
    }
  }
  s.offset_known = offset_known;
  s.clock_offset_ns = offset;
  return true;
}

// True when every user may read the file that `path` names and `st` describes: its
// mode lets owner, group and others read, and it has no access ACL (an ACL change
// gives it another ctime). Whoever can stat() the path may then read it.
bool AnyReader(const std::string& path, const struct stat& st) {
  if ((st.st_mode & kReadByAll) != kReadByAll) return false;
  return getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) < 0 &&
         (errno == ENODATA || errno == EOPNOTSUPP);
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Under the lock, the clock watched: the moment a read begins.
KvReadStart StartNow(const State& s, bool usable) {
  KvReadStart start;
  start.usable = usable;
  start.clock_epoch = s.epoch;
  start.time = Now();
  return start;
}

}  // namespace

bool KvCacheTrusts(const struct stat& st, const struct timespec& start) {
  // Timestamps in whole milliseconds: assume a coarse filesystem.
  const bool fine = st.st_mtim.tv_nsec % 1'000'000 != 0 || st.st_ctim.tv_nsec % 1'000'000 != 0;
  const int64_t newest = std::max(Ns(st.st_mtim), Ns(st.st_ctim));
  return newest + (fine ? kFineMarginNs : kCoarseMarginNs) < Ns(start);
}

namespace {

// The snapshot of `path` held in `member` (keys or text), as KvCacheLookup says.
template <typename T>
std::shared_ptr<const T> Lookup(const std::string& path, KvReadStart* start,
                                std::shared_ptr<const T> Entry::*member) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  const bool usable = WatchClock(s, /*quick=*/true);
  if (start) *start = StartNow(s, usable);
  if (!usable) return nullptr;
  for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
    if (it->path != path) continue;
    // Older than the bound (or dated ahead of the clock): read anew, whatever the times.
    const int64_t age = Ns(start ? start->time : Now()) - it->read_ns;
    struct stat st {};
    if (!(*it.*member) || age < 0 || age > kKvCacheMaxAgeNs || stat(path.c_str(), &st) != 0 ||
        st.st_dev != it->dev || st.st_ino != it->ino || st.st_size != it->size ||
        !SameTime(st.st_mtim, it->mtime) || !SameTime(st.st_ctim, it->ctime) ||
        st.st_mode != it->mode ||
        (!it->any_reader && (geteuid() != it->euid || getegid() != it->egid))) {
      s.entries.erase(it);
      return nullptr;
    }
    std::shared_ptr<const T> found = *it.*member;
    if (it != s.entries.begin()) std::rotate(s.entries.begin(), it, it + 1);
    ++s.hits;
    return found;
  }
  return nullptr;
}

void Offer(const std::string& path, std::shared_ptr<const KvKeys> keys,
           std::shared_ptr<const std::string> text, const struct stat& st, long fs_type,
           const KvReadStart& start) {
  if ((!keys && !text) || !KvCacheMayKeep(st, start)) return;
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!LocalFilesystem(fs_type)) {
    s.foreign_known = true;
    s.foreign_dev = st.st_dev;
    return;
  }
  if (!WatchClock(s) || s.epoch != start.clock_epoch) return;  // the clock moved meanwhile
  for (auto it = s.entries.begin(); it != s.entries.end(); ++it)
    if (it->path == path) {
      s.entries.erase(it);
      break;
    }
  s.entries.insert(s.entries.begin(),
                   Entry{path, Ns(start.time), st.st_dev, st.st_ino, st.st_size, st.st_mtim,
                         st.st_ctim, st.st_mode, geteuid(), getegid(), AnyReader(path, st),
                         std::move(keys), std::move(text)});
  if (s.entries.size() > kMaxEntries) s.entries.pop_back();
}

}  // namespace

std::shared_ptr<const KvKeys> KvCacheLookup(const std::string& path, KvReadStart* start) {
  return Lookup(path, start, &Entry::keys);
}

std::shared_ptr<const std::string> KvCacheLookupText(const std::string& path, KvReadStart* start) {
  return Lookup(path, start, &Entry::text);
}

bool KvCacheMayKeep(const struct stat& st, const KvReadStart& start) {
  if (!start.usable || !S_ISREG(st.st_mode) || !KvCacheTrusts(st, start.time)) return false;
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  return !s.foreign_known || s.foreign_dev != st.st_dev;
}

void KvCacheOffer(const std::string& path, std::shared_ptr<const KvKeys> keys,
                  const struct stat& st, long fs_type, const KvReadStart& start) {
  Offer(path, std::move(keys), nullptr, st, fs_type, start);
}

void KvCacheOfferText(const std::string& path, std::shared_ptr<const std::string> text,
                      const struct stat& st, long fs_type, const KvReadStart& start) {
  Offer(path, nullptr, std::move(text), st, fs_type, start);
}

uint64_t KvCacheHits() {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.hits;
}

void KvCacheSetClock(KvCacheClock clock) {
  State& s = TheState();
  std::lock_guard<std::mutex> lock(s.mu);
  g_clock.store(clock, std::memory_order_relaxed);
  ForgetAll(s);  // snapshots dated by the other clock
}

}  // namespace kolvsys
