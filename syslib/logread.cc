// SPDX-License-Identifier: Apache-2.0
// KOLVLogRead: the newest lines of the system log file and its rotated predecessors.
//
// A position is the file's inode and a byte offset in it. Rotation renames a file
// (messages -> messages.0 -> ...), which keeps its inode, so a position stays valid
// until its file is removed; then reading starts at the oldest kept file and says so.
#include <fcntl.h>
#include <sys/stat.h>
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

constexpr int kMaxRotated = 10;  // path.0 .. path.9
constexpr size_t kChunk = 4096;

struct LogFile {
  UniqueFd fd;
  uint64_t ino = 0;
  uint64_t size = 0;
  uint64_t begin = 0;  // where reading starts in this file
};

// Opens the file if it is a regular one and adds it to `files`. 0, -ENOENT when it is
// absent, or -errno.
int OpenLog(const std::string& path, std::vector<LogFile>* files) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return -errno;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  files->push_back(LogFile{.fd = std::move(fd),
                           .ino = static_cast<uint64_t>(st.st_ino),
                           .size = static_cast<uint64_t>(st.st_size)});
  return 0;
}

// Reads [pos - n, pos) of the file into out. 0 or -errno.
int ReadAt(const LogFile& f, uint64_t pos, size_t n, std::string* out) {
  out->resize(n);
  size_t done = 0;
  while (done < n) {
    const ssize_t got =
        pread(f.fd.get(), &(*out)[done], n - done, static_cast<off_t>(pos - n + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    if (got == 0) return -EIO;  // shrunk meanwhile
    done += static_cast<size_t>(got);
  }
  return 0;
}

}  // namespace

int ReadLog(const std::string& path, const KOLVLogPos* from, size_t max_lines, char* buf,
            size_t size, KOLVLogPos* end, uint32_t* flags) {
  uint32_t out_flags = 0;
  KOLVLogPos out_end{0, 0};
  if (size > 0) buf[0] = '\0';
  std::vector<LogFile> files;  // oldest first
  for (int i = kMaxRotated - 1; i >= -1; --i) {
    const std::string p = i < 0 ? path : path + "." + std::to_string(i);
    const int rc = OpenLog(p, &files);
    if (rc != 0 && rc != -ENOENT) return rc;
  }
  if (end) *end = out_end;
  if (flags) *flags = 0;
  if (files.empty()) return 0;

  // Where to start: the position's file from its offset on, else the oldest file.
  size_t first = 0;
  if (from && from->qwFile != 0) {
    auto it = std::find_if(files.begin(), files.end(),
                           [from](const LogFile& f) { return f.ino == from->qwFile; });
    if (it == files.end()) {
      out_flags |= KOLV_LOG_GAP;
    } else {
      first = static_cast<size_t>(it - files.begin());
      if (from->qwOffset <= it->size)
        it->begin = from->qwOffset;
      else
        out_flags |= KOLV_LOG_GAP;  // the file was emptied and written anew
    }
  }

  // Reads backwards from the newest byte until there are enough lines, or as many bytes
  // as fit, or the start. `chunks` holds the text read, newest chunk first.
  std::vector<std::string> chunks;
  size_t newlines = 0, bytes = 0;
  bool at_start = true;
  bool newest = true;
  for (size_t k = files.size(); k-- > first;) {
    const LogFile& f = files[k];
    uint64_t pos = f.size;
    if (!newest && pos > f.begin) {
      // An older file ends its last line, even if its writer did not.
      std::string last;
      int rc = ReadAt(f, pos, 1, &last);
      if (rc != 0) return rc;
      if (last != "\n") {
        chunks.emplace_back("\n");
        ++newlines;
      }
    }
    while (pos > f.begin) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, pos - f.begin));
      std::string chunk;
      int rc = ReadAt(f, pos, n, &chunk);
      if (rc != 0) return rc;
      pos -= n;
      if (newest && out_end.qwFile == 0) {
        // The end: after the newest whole line (a line being written is left for later).
        const size_t nl = chunk.rfind('\n');
        if (nl == std::string::npos) continue;
        out_end = KOLVLogPos{f.ino, pos + nl + 1};
        chunk.resize(nl + 1);
      }
      newlines += static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
      bytes += chunk.size();
      chunks.push_back(std::move(chunk));
      if (newlines > max_lines || bytes >= size) break;
    }
    if (newest && out_end.qwFile == 0) out_end = KOLVLogPos{f.ino, f.begin};
    newest = false;
    if (pos > f.begin || k > first) {
      if (newlines > max_lines || bytes >= size) {
        at_start = false;
        break;
      }
    }
  }
  if (end) *end = out_end;

  std::string text;
  text.reserve(bytes);
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) text += *it;
  // Unless the text begins at the start position, its first line is cut: drop it.
  size_t begin = 0;
  if (!at_start) {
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
