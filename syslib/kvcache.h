// SPDX-License-Identifier: Apache-2.0
// The parsed key-value files a process has read, each used again only while stat()
// proves that the file has not changed since.
//
// A snapshot is kept only of a file on a local filesystem whose times are safely
// older than the moment the read began (100 ms; 3 s where the filesystem keeps whole
// milliseconds or coarser, such as seconds or FAT's 2 s), so that any later change
// through write, truncate, rename, utimes or chmod gives the file another inode,
// size, mtime or ctime, even with a coarse clock or timestamps. Any setting of the
// system clock drops every snapshot (a timerfd cancelled on set), and so does fork()
// in the child.
#ifndef KOLV_SYSLIB_KVCACHE_H_
#define KOLV_SYSLIB_KVCACHE_H_

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kolvsys {

// Every key of a file with the value of its first line.
using KvKeys = std::map<std::string, std::string>;

// The snapshot of `path` when one is held and the file is still the same: its keys.
// Null when the file must be read.
std::shared_ptr<const KvKeys> KvCacheLookup(const std::string& path);

// The moment a read begins: taken before the file is opened.
struct KvReadStart {
  struct timespec time {};
  uint64_t clock_epoch = 0;
  bool usable = false;  // the clock can be watched here
};
KvReadStart KvCacheReadStart();

// Offers `text`, the whole file `path` as read after `start` from a descriptor whose
// fstat() is `st` and fstatfs() type `fs_type`. Kept when the file can be trusted.
void KvCacheOffer(const std::string& path, std::string_view text, const struct stat& st,
                  long fs_type, const KvReadStart& start);

// True when the times of `st` are far enough before `start` that any change after
// it must give the file other times.
bool KvCacheTrusts(const struct stat& st, const struct timespec& start);

// Lookups answered from a snapshot so far (for tests).
uint64_t KvCacheHits();

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_KVCACHE_H_
