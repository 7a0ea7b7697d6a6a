// SPDX-License-Identifier: Apache-2.0
// The parsed key-value files a process has read, each used again only while stat()
// shows the file as it was, and never more than 1 s after its read began.
//
// A snapshot is kept only of a file on a local filesystem whose times are safely
// older than the moment the read began (100 ms; 3 s where the filesystem keeps whole
// milliseconds or coarser, such as seconds or FAT's 2 s). A change that begins after
// the read (a write, truncate, rename or utimes, the library's own writes by
// rename included) then gives the file another inode, size, mtime or ctime, even with
// a coarse clock or timestamps, and the next read sees it.
//
// Two kinds of change leave the times as they were, and are seen only once the
// snapshot is 1 s old (kKvCacheMaxAgeNs), whatever the times say:
// - a write(2) that was still copying when the read began: the kernel dates a write
//   when it begins, so a write that stalls (its source buffer paged in from a slow
//   device) can be read half done and change nothing stat() shows when it ends;
// - a writer through a shared mmap() of the file: tmpfs never dates such writes, ext4
//   only at the first write to a page after writeback.
// Nothing in the library writes so; its writers replace the file by rename.
//
// Any setting of the system clock drops every snapshot (a timerfd cancelled on set),
// and so does fork() in the child. A lookup that finds a snapshot makes one system
// call, the stat(): the clock's offset to CLOCK_MONOTONIC (vDSO) stands for the watch
// while it stays within 50 us; a smaller setting (no margin above depends on one) is
// seen when the next snapshot is kept, so within the 1 s bound. A snapshot of a file that is
// not readable by all (mode, ACL) is served only to the effective user and group that
// read it.
#ifndef KOLV_SYSLIB_KVCACHE_H_
#define KOLV_SYSLIB_KVCACHE_H_

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kolvsys {

// Every key of a file with the value of its first line.
using KvKeys = std::map<std::string, std::string>;

// The longest a snapshot is served after its read began: 1 s.
constexpr int64_t kKvCacheMaxAgeNs = 1'000'000'000;

// The moment a read begins: taken before the file is opened.
struct KvReadStart {
  struct timespec time {};
  uint64_t clock_epoch = 0;
  bool usable = false;  // the clock can be watched here
};

// The snapshot of `path` when one is held, not older than kKvCacheMaxAgeNs and the
// file is still the same: its keys. Null when the file must be read; then `start`,
// when given, is the moment the read begins.
std::shared_ptr<const KvKeys> KvCacheLookup(const std::string& path, KvReadStart* start = nullptr);

// True when a file of fstat() `st`, read after `start`, may be kept (its filesystem
// aside, unless it is the last one offered that is never kept, such as procfs): the
// caller then asks fstatfs() and offers the text.
bool KvCacheMayKeep(const struct stat& st, const KvReadStart& start);

// Offers `keys`, parsed from the whole file `path` as read after `start` from a
// descriptor whose fstat() is `st` and fstatfs() type `fs_type`. Kept when the file can
// be trusted.
void KvCacheOffer(const std::string& path, std::shared_ptr<const KvKeys> keys,
                  const struct stat& st, long fs_type, const KvReadStart& start);

// True when the times of `st` are far enough before `start` that any change after
// it must give the file other times.
bool KvCacheTrusts(const struct stat& st, const struct timespec& start);

// As KvCacheLookup and KvCacheOffer, for a file that is not a key-value file: `text` is
// what the caller made of it (the file's whole state, as stat() shows it, decides it).
std::shared_ptr<const std::string> KvCacheLookupText(const std::string& path,
                                                     KvReadStart* start = nullptr);
void KvCacheOfferText(const std::string& path, std::shared_ptr<const std::string> text,
                      const struct stat& st, long fs_type, const KvReadStart& start);

// Lookups answered from a snapshot so far (for tests).
uint64_t KvCacheHits();

// The clock the cache dates reads and snapshots by (CLOCK_REALTIME, the clock of file
// times); a test sets its own, null puts the real one back. The clock watch stays real.
using KvCacheClock = struct timespec (*)();
void KvCacheSetClock(KvCacheClock clock);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_KVCACHE_H_
