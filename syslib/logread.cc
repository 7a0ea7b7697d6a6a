// SPDX-License-Identifier: Apache-2.0
// KOLVLogRead: the newest lines of the system log file and its rotated predecessors.
//
// The files are opened newest first (path, path.0, path.1 ...), only as far as the
// answer needs, and read backwards from their ends. Rotation (path.8 -> path.9, ...,
// path -> path.0) may run meanwhile, so once read, the files must still follow one
// another in the names (where they were opened, or all moved on alike), else the read
// is taken again: an answer is one run of the log, without a line twice or left out.
//
// A position names its file by a hash of what identifies it (device, inode, birth
// time) and of its first bytes up to the offset (at most 256), so that a file whose
// inode number went to a new file, or that was emptied and written anew, is not taken
// for the position's file.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "netconf.h"
#include "status.h"
#include "util.h"

namespace kolvsys {
namespace {

constexpr int kMaxRotated = 10;             // path.0 .. path.9
constexpr size_t kFirstChunk = 4096;        // backwards in chunks of 4 KiB, 8 KiB, ...
constexpr size_t kPrefixBytes = 256;        // of a file, in its position's hash
constexpr int kAttempts = 400;              // reads of a log that rotates meanwhile
constexpr uint64_t kNewId = 1ull << 63;     // positions of this form; others are inodes
constexpr uint64_t kFileBits = 39;          // the hash of the file's identity
constexpr uint64_t kPrefixMask = 0xffffff;  // 24 bits: the hash of its first bytes

// The read saw the files change under it: take it again.
constexpr int kChanged = 1;
// A file is not the position's.
constexpr int kOtherFile = 2;

uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 29);
}

// FNV-1a of bytes.
uint64_t BytesHash(const char* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
  return h ^ (h >> 32);
}

struct LogFile {
  UniqueFd fd;
  int index = 0;  // where it was when the first file was opened: -1 the log file, i .i
  uint64_t dev = 0, ino = 0, size = 0;
  uint64_t id = 0;     // the identity hash, kFileBits wide
  uint64_t begin = 0;  // where reading starts in this file
  uint64_t pos = 0;    // read backwards down to here so far
};

std::string Name(const std::string& path, int i) {
  return i < 0 ? path : path + "." + std::to_string(i);
}

// Opens `name`: 0, -ENOENT when it is absent, or -errno; -EINVAL for no regular file.
int OpenLog(const std::string& name, LogFile* f) {
  f->fd.reset(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!f->fd.valid()) return -errno;
  struct statx sx {};
  if (statx(f->fd.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME,
            &sx) != 0)
    return -errno;
  if (!S_ISREG(sx.stx_mode)) return -EINVAL;
  f->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  f->ino = sx.stx_ino;
  f->size = f->pos = sx.stx_size;
  uint64_t h = Mix(Mix(0, f->dev), f->ino);
  if (sx.stx_mask & STATX_BTIME)
    h = Mix(Mix(h, static_cast<uint64_t>(sx.stx_btime.tv_sec)), sx.stx_btime.tv_nsec);
  f->id = h & ((1ull << kFileBits) - 1);
  return 0;
}

// Reads [at, at + n) of the file into out. 0, kChanged when it is shorter now, or -errno.
int ReadAt(const LogFile& f, uint64_t at, size_t n, std::string* out) {
  out->resize(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(f.fd.get(), &(*out)[done], n - done, static_cast<off_t>(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) return kChanged;  // emptied meanwhile
    done += static_cast<size_t>(got);
  }
  return 0;
}

// The hash of the first min(kPrefixBytes, offset) bytes of the file, 24 bits.
int PrefixHash(const LogFile& f, uint64_t offset, uint64_t* out) {
  std::string head;
  const int rc = ReadAt(f, 0, static_cast<size_t>(std::min<uint64_t>(kPrefixBytes, offset)), &head);
  if (rc == 0) *out = BytesHash(head.data(), head.size()) & kPrefixMask;
  return rc;
}

// Where a read from *from starts in `f` when `f` is its file: 0 with *begin and
// *gap (the file was emptied and written anew: from its start, lines lost); kOtherFile
// when `f` is not the position's file; kChanged or -errno.
int MatchPosition(const LogFile& f, const KOLVLogPos& from, uint64_t* begin, bool* gap) {
  *gap = false;
  if (!(from.qwFile & kNewId)) {
    // A position of the earlier form: the inode alone.
    if (from.qwFile != f.ino) return kOtherFile;
  } else if (((from.qwFile >> 24) & ((1ull << kFileBits) - 1)) != f.id) {
    return kOtherFile;
  }
  if (from.qwOffset > f.size) {
    *begin = 0;
    *gap = true;
    return 0;
  }
  if (from.qwFile & kNewId) {
    uint64_t prefix;
    const int rc = PrefixHash(f, from.qwOffset, &prefix);
    if (rc != 0) return rc;
    if (prefix != (from.qwFile & kPrefixMask)) {
      *begin = 0;
      *gap = true;
      return 0;
    }
  }
  *begin = from.qwOffset;
  return 0;
}

// True when `name` names the file opened as `f`.
bool Names(const std::string& name, const LogFile& f) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == f.dev &&
         static_cast<uint64_t>(st.st_ino) == f.ino;
}

// True when the files, opened newest first, still follow one another in the names:
// each where it was opened, or all moved on by the same number of rotations (a file
// moved past .9 is gone, and so are the older ones). Rotation only renames files on
// and adds a new one before the newest, so they are then still one run of the log.
// The number of rotations they moved on by, or -1 when they are not in order.
int StillInOrder(const std::string& path, const std::vector<LogFile>& files) {
  for (int k = 0; files[0].index + k < kMaxRotated; ++k) {
    if (!Names(Name(path, files[0].index + k), files[0])) continue;
    for (size_t j = 1; j < files.size() && files[j].index + k < kMaxRotated; ++j)
      if (!Names(Name(path, files[j].index + k), files[j])) return -1;
    return k;
  }
  return -1;
}

bool Exists(const std::string& name) {
  struct stat st;
  return stat(name.c_str(), &st) == 0 || errno != ENOENT;
}

struct Snapshot {
  std::vector<std::string> chunks;  // the text read, newest chunk first
  KOLVLogPos end{0, 0};
  bool at_start = true;  // the text reaches back to the start position
  bool gap = false;
  size_t bytes = 0;
};

// One read of the files. 0, kChanged when they changed under it, or -errno.
// A hole in the names (a name missing, the next one there) is rotation under way,
// unless `accept_holes`: then it is taken as the end, as a file removed by hand is.
int TakeSnapshot(const std::string& path, const KOLVLogPos* from, size_t max_lines, size_t size,
                 bool accept_holes, Snapshot* out) {
  *out = Snapshot{};
  const bool has_from = from && from->qwFile != 0;
  std::vector<LogFile> files;  // newest first: files[0] holds the end
  bool found = false;          // the position's file is among them
  bool enough = false;         // the bounds are reached
  size_t newlines = 0;
  // Rotations met while opening: the file opened as .i was .(i - shift) when the first
  // was opened. Rotation renames from the oldest name down, while this goes up.
  int shift = 0;
  bool at_end = false;  // a missing name ended the files that the answer needs
  for (int i = -1; i < kMaxRotated; ++i) {
    LogFile f;
    f.index = i - shift;
    int rc = OpenLog(Name(path, i), &f);
    if (rc == -ENOENT) {
      if (i < 0) continue;  // rotated away, not made again yet: the log goes on at .0
      // The end, or a hole that rotation leaves while it renames: then the next name is
      // there, and holds the next older file. Only an answer that needs older files
      // looks.
      const bool needs_older = !enough || (has_from && !found);
      if (needs_older && i + 1 < kMaxRotated && Exists(Name(path, i + 1))) {
        if (accept_holes) break;
        ++shift;
        continue;
      }
      at_end = needs_older;
      break;
    }
    if (rc != 0) return rc;
    bool seen = false;
    for (const LogFile& o : files) seen = seen || (o.dev == f.dev && o.ino == f.ino);
    if (seen) {
      // Rotation renamed the last file opened to this name: the next older is at the
      // next name. Any other file twice: start again.
      if (files.back().dev != f.dev || files.back().ino != f.ino) return kChanged;
      ++shift;
      continue;
    }
    if (has_from && !found) {
      bool gap;
      rc = MatchPosition(f, *from, &f.begin, &gap);
      if (rc < 0 || rc == kChanged) return rc;
      if (rc == 0) {
        found = true;
        out->gap = gap;
      }
    }
    const bool is_newest = files.empty();
    files.push_back(std::move(f));
    LogFile& cur = files.back();
    if (!enough) {
      if (!is_newest && cur.pos > cur.begin) {
        // An older file ends its last line, even if its writer did not.
        std::string last;
        if ((rc = ReadAt(cur, cur.pos - 1, 1, &last)) != 0) return rc;
        if (last != "\n") {
          out->chunks.emplace_back("\n");
          ++newlines;
          ++out->bytes;
        }
      }
      size_t chunk = kFirstChunk;
      bool end_set = !is_newest;
      while (cur.pos > cur.begin) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, cur.pos - cur.begin));
        chunk *= 2;
        std::string text;
        if ((rc = ReadAt(cur, cur.pos - n, n, &text)) != 0) return rc;
        cur.pos -= n;
        if (!end_set) {
          // The end: after the newest whole line (a line being written is left for later).
          const size_t nl = text.rfind('\n');
          if (nl == std::string::npos) continue;
          out->end.qwOffset = cur.pos + nl + 1;
          text.resize(nl + 1);
          end_set = true;
        }
        newlines += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        out->bytes += text.size();
        out->chunks.push_back(std::move(text));
        if (newlines > max_lines || out->bytes >= size) break;
      }
      if (!end_set) out->end.qwOffset = cur.begin;
      if (newlines > max_lines || out->bytes >= size) {
        // Lines are left out: the bounds cannot hold the oldest line read, nor one before.
        enough = true;
        out->at_start = false;
      }
    }
    if (found) break;                // older files hold nothing after the position
    if (enough && !has_from) break;  // nothing more to learn from older files
  }
  if (files.empty()) return 0;  // no log yet
  // The position's file was rotated away: from the oldest kept line on.
  if (has_from && !found) out->gap = true;

  // The answer holds only if the files read are still one run of the log.
  // A missing name seen while they moved on may have been one between two renames of
  // a rotation, the next name empty by then too, not the end: files may follow it.
  const int moved = StillInOrder(path, files);
  if (moved < 0 || (at_end && moved > 0)) return kChanged;

  uint64_t prefix;
  const int rc = PrefixHash(files[0], out->end.qwOffset, &prefix);
  if (rc != 0) return rc;
  out->end.qwFile = kNewId | (files[0].id << 24) | prefix;
  return 0;
}

// Waits a little before the next attempt: the rotation that is under way finishes.
// Yields first: a longer wait lets a log that rotates fast move past a position.
void Pause(int attempt) {
  if (attempt < 64) {
    sched_yield();
    return;
  }
  const timespec ts{0, 1000 * 1000};  // 1 ms
  nanosleep(&ts, nullptr);
}

}  // namespace

int ReadLog(const std::string& path, const KOLVLogPos* from, size_t max_lines, char* buf,
            size_t size, KOLVLogPos* end, uint32_t* flags) {
  if (size > 0) buf[0] = '\0';
  if (end) *end = KOLVLogPos{0, 0};
  if (flags) *flags = 0;
  Snapshot snap;
  int rc = kChanged;
  for (int attempt = 0; attempt < kAttempts && rc == kChanged; ++attempt) {
    if (attempt > 0) Pause(attempt);
    rc = TakeSnapshot(path, from, max_lines, size, attempt == kAttempts - 1, &snap);
  }
  if (rc == kChanged) return -EAGAIN;  // the log never held still
  if (rc != 0) return rc;
  if (end) *end = snap.end;

  uint32_t out_flags = snap.gap ? KOLV_LOG_GAP : 0;
  std::string text;
  text.reserve(snap.bytes);
  for (auto it = snap.chunks.rbegin(); it != snap.chunks.rend(); ++it) text += *it;
  // Unless the text begins at the start position, its first line is cut: drop it.
  size_t begin = 0;
  if (!snap.at_start) {
    const size_t nl = text.find('\n');
    begin = nl == std::string::npos ? text.size() : nl + 1;
    out_flags |= KOLV_LOG_TRUNCATED;
  }
  // The newest lines that fit both bounds.
  size_t lines = 0, cut = text.size();
  while (cut > begin && lines < max_lines) {
    const size_t prev = cut >= 2 ? text.rfind('\n', cut - 2) : std::string::npos;
    const size_t line_start = (prev == std::string::npos || prev < begin) ? begin : prev + 1;
    if (text.size() - line_start > size - 1) break;
    cut = line_start;
    ++lines;
  }
  if (cut > begin) out_flags |= KOLV_LOG_TRUNCATED;
  if (size > 0) {
    const size_t n = text.size() - cut;
    std::memcpy(buf, text.data() + cut, n);
    std::replace(buf, buf + n, '\0', ' ');  // a NUL in the file does not end the text
    buf[n] = '\0';
  }
  if (flags) *flags = out_flags;
  return static_cast<int>(lines);
}

}  // namespace kolvsys

extern "C" int KOLVLogRead(const KOLVLogPos* from, size_t maxLines, char* buf, size_t size,
                           KOLVLogPos* end, uint32_t* flags) {
  using namespace kolvsys;
  if (!buf || size == 0 || maxLines > 100000) return ErrorResult(EINVAL);
  try {
    NetConf conf;
    int rc = conf.Load();
    if (rc != 0) return ErrorResult(-rc);
    rc = ReadLog(conf.LogFile(), from, maxLines, buf, size, end, flags);
    return rc >= 0 ? rc : ErrorResult(-rc);
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}
