// SPDX-License-Identifier: Apache-2.0
// The key-value file (ORVACFileGetKeyValue, ORVACFileSetKeyValue).
//
// Readers take no lock: a writer replaces the file by rename(), so a reader sees the
// old or the new file whole. Writers serialize on an exclusive flock() of "<file>.lock",
// which is never renamed (and removed only by the writer that made it, when its write
// failed), and re-read the file under it, so no update of another process is lost.
#include "kvfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "kolv_sys.h"
#include "kvcache.h"
#include "util.h"

namespace kolvsys {
namespace {

constexpr size_t kMaxKey = 64;
constexpr off_t kMaxFile = 1 << 20;  // a configuration file, not a database

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A file's bytes as read: the buffer is not zeroed first, read() fills it.
struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// Reads the whole file into `out`, in one read() where it can: a buffer of the size
// fstat gives and a byte more, so that a read short of it shows the end; a file that
// grows meanwhile is read on, up to the limit. A missing file is empty, with *exists
// false. With `cache` given, *fs_type is the filesystem's type (fstatfs) when the cache
// may keep the file, else 0.
int ReadWhole(const std::string& path, FileBytes* out, bool* exists, struct stat* st,
              const KvReadStart* cache = nullptr, long* fs_type = nullptr) {
  *out = FileBytes();
  *exists = false;
  if (fs_type) *fs_type = 0;
  // O_NONBLOCK: a FIFO or device is refused below, not waited on.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? 0 : -errno;
  if (fstat(fd.get(), st) != 0) return -errno;
  if (!S_ISREG(st->st_mode)) return -EINVAL;
  if (st->st_size > kMaxFile) return -EFBIG;
  constexpr size_t kMaxBuffer = static_cast<size_t>(kMaxFile) + 1;
  const size_t expected = static_cast<size_t>(st->st_size);
  size_t cap = expected + 1, len = 0;
  std::unique_ptr<char[]> buf(new char[cap]);
  for (;;) {
    if (len == cap) {
      if (len == kMaxBuffer) return -EFBIG;
      const size_t bigger = std::min(2 * cap, kMaxBuffer);
      std::unique_ptr<char[]> grown(new char[bigger]);
      std::memcpy(grown.get(), buf.get(), len);
      buf = std::move(grown);
      cap = bigger;
    }
    const ssize_t n = read(fd.get(), buf.get() + len, cap - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    const bool short_read = static_cast<size_t>(n) < cap - len;
    len += static_cast<size_t>(n);
    // A read of a regular file that falls short of the request has met its end.
    if (short_read && len >= expected) break;
  }
  struct statfs fs {};
  if (cache && fs_type && KvCacheMayKeep(*st, *cache) && fstatfs(fd.get(), &fs) == 0)
    *fs_type = static_cast<long>(fs.f_type);
  out->data = std::move(buf);
  out->size = len;
  *exists = true;
  return 0;
}

// A file that readers would refuse is never written.
int CheckNewSize(size_t bytes) { return bytes > static_cast<size_t>(kMaxFile) ? -EFBIG : 0; }

// The file that a write of `path` replaces: symbolic links followed to their final
// target, which need not exist yet (a first write through a link to writable storage).
int ResolveWriteTarget(const std::string& path_in, std::string* out) {
  std::string path = path_in;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return -errno;
      *out = path;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      *out = path;
      return 0;
    }
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return -errno;
    if (static_cast<size_t>(n) >= buf.size()) return -ENAMETOOLONG;
    std::string target(buf.data(), static_cast<size_t>(n));
    if (target.empty()) return -ENOENT;
    path = target[0] == '/' ? target : DirOf(path) + "/" + target;
  }
  return -ELOOP;
}

// Refuses a write that could not succeed before the lock file is made: the folder
// must take new files and an existing file must be readable (it is re-read).
int CheckWritable(const std::string& path) {
  if (faccessat(AT_FDCWD, DirOf(path).c_str(), W_OK | X_OK, AT_EACCESS) != 0) return -errno;
  if (faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0 && errno != ENOENT) return -errno;
  return 0;
}

// Opens and flock()s `path`'s lock file `lock_path` into *lock. *created tells that
// this call made the file; such a writer removes it again when its write fails, so a
// writer that got the lock checks that the path still names the file it locked, and
// tries again otherwise. Only a writer that is to make the lock file checks first that
// its write could succeed (CheckWritable); with the file there, a refusal comes from
// the write itself, and leaves the lock file as it was. 0 or -errno.
int AcquireLock(const std::string& path, const std::string& lock_path, bool* created,
                UniqueFd* lock) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *created = false;
    UniqueFd fd(open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno != ENOENT) return -errno;
      if (int rc = CheckWritable(path)) return rc;
      fd.reset(open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd.valid()) {
        if (errno == EEXIST) continue;
        return -errno;
      }
      *created = true;
    }
    while (flock(fd.get(), LOCK_EX) != 0)
      if (errno != EINTR) return -errno;
    struct stat held {
    }, named{};
    if (fstat(fd.get(), &held) == 0 && stat(lock_path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      *lock = std::move(fd);
      return 0;
    }
  }
  return -EAGAIN;
}

// Releases the lock; a lock file this write made is removed when the write failed.
void ReleaseLock(UniqueFd lock, const std::string& lock_path, bool created, int rc) {
  if (created && rc != 0) unlink(lock_path.c_str());
  lock.reset();
}

}  // namespace

bool KvValidKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKey) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string KvQuote(const std::string& value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

// Decodes the text after a line's '=' (without the line's '\n') into `value`, or only
// checks it when `value` is null. False when the line is not a key line after all.
bool ParseValue(std::string_view raw, std::string* value) {
  if (raw.empty() || raw[0] != '"') {
    // A bare value runs to the end of the line, as written by hand.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (value) value->assign(raw);
    return true;
  }
  if (value) value->clear();
  const size_t n = raw.size();
  size_t p = 1;
  for (;;) {
    size_t q = p;
    while (q < n && raw[q] != '"' && raw[q] != '\\') ++q;
    if (value) value->append(raw.data() + p, q - p);
    if (q == n) return false;  // no closing quote
    if (raw[q] == '"') {
      p = q + 1;
      break;
    }
    if (++q == n) return false;
    char c = raw[q];
    switch (c) {
      case 'n':
        c = '\n';
        break;
      case 't':
        c = '\t';
        break;
      case 'r':
        c = '\r';
        break;
      case 'x': {
        const int hi = q + 1 < n ? HexDigit(raw[q + 1]) : -1;
        const int lo = q + 2 < n ? HexDigit(raw[q + 2]) : -1;
        if (hi < 0 || lo < 0) return false;
        c = static_cast<char>(hi * 16 + lo);
        q += 2;
        break;
      }
      default:
        break;  // \" \\ and any other escaped character stand for themselves
    }
    if (value) value->push_back(c);
    p = q + 1;
  }
  // Only blanks (and a CR of a CRLF file) may follow the closing quote.
  for (; p < n; ++p)
    if (raw[p] != ' ' && raw[p] != '\t' && raw[p] != '\r') return false;
  return true;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

// True when the line that starts at `s` begins with blanks and "key=": *at is where
// the key stands.
bool KeyAt(std::string_view text, std::string_view key, size_t s, size_t* at) {
  while (s < text.size() && Blank(text[s])) ++s;
  if (text.size() - s <= key.size() || text.compare(s, key.size(), key) != 0 ||
      text[s + key.size()] != '=')
    return false;
  *at = s;
  return true;
}

// The next line start after `from` where a line of `key` may begin: after a '\n',
// a blank, or key[0] with '=' key.size() bytes on. text.size() when there is none.
// 64 bytes a step in vectors of 16 (the compiler's vector extension: SIMD where the
// target has it, plain words where not), so that a search costs little beside the
// read of the file.
size_t NextCandidate(std::string_view text, std::string_view key, size_t from) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  constexpr size_t kStep = 4 * sizeof(Bytes);
  const char* p = text.data();
  const size_t n = text.size(), k = key.size();
  Bytes nl, first, eq, space, tab;
  std::memset(&nl, '\n', sizeof nl);
  std::memset(&first, key[0], sizeof first);
  std::memset(&eq, '=', sizeof eq);
  std::memset(&space, ' ', sizeof space);
  std::memset(&tab, '\t', sizeof tab);
  // The candidates among the 16 line starts from `s` on, as bytes 0 or 0xff.
  const auto hits = [&](size_t s) {
    Bytes before, at, after;
    std::memcpy(&before, p + s - 1, sizeof before);
    std::memcpy(&at, p + s, sizeof at);
    std::memcpy(&after, p + s + k, sizeof after);
    return (before == nl) & (((at == first) & (after == eq)) | (at == space) | (at == tab));
  };
  size_t s = from + 1;
  for (; s + k + kStep <= n; s += kStep) {
    const auto any = hits(s) | hits(s + 16) | hits(s + 32) | hits(s + 48);
    uint64_t words[2];
    static_assert(sizeof words == sizeof any);
    std::memcpy(words, &any, sizeof words);
    if ((words[0] | words[1]) != 0) break;  // found in this step: by bytes below
  }
  for (; s < n; ++s)
    if (p[s - 1] == '\n' && (Blank(p[s]) || (p[s] == key[0] && s + k < n && p[s + k] == '=')))
      return s;
  return n;
}

// The first key line of `key` (valid) that starts at or after `from`, a line start:
// its begin and its end (the offset of its '\n', or text.size()), and its value when
// `value` is not null. False when there is none.
//
// A key line is blanks, then the key up to the line's first '=', as KvParseLine reads
// it (key characters are neither blanks, '#' nor '='), and a value that parses.
bool FindKeyLine(std::string_view text, std::string_view key, size_t from, size_t* begin,
                 size_t* end, std::string* value) {
  for (size_t s = from; s < text.size(); s = NextCandidate(text, key, s)) {
    size_t at;
    if (!KeyAt(text, key, s, &at)) continue;
    const char* nl =
        static_cast<const char*>(std::memchr(text.data() + at, '\n', text.size() - at));
    const size_t e = nl ? static_cast<size_t>(nl - text.data()) : text.size();
    const size_t v = at + key.size() + 1;
    if (ParseValue(text.substr(v, e - v), value)) {
      *begin = s;
      *end = e;
      return true;
    }
  }
  return false;
}

}  // namespace

bool KvParseLine(std::string_view line, std::string* key, std::string* value) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == line.size() || line[i] == '#') return false;
  const size_t eq = line.find('=', i);
  if (eq == std::string_view::npos) return false;
  const std::string_view k = line.substr(i, eq - i);
  if (!KvValidKey(k)) return false;
  std::string v;
  if (!ParseValue(line.substr(eq + 1), &v)) return false;
  key->assign(k);
  *value = std::move(v);
  return true;
}

bool KvFindKey(std::string_view text, std::string_view key, std::string* value) {
  size_t b, e;
  std::string v;
  if (!FindKeyLine(text, key, 0, &b, &e, &v)) return false;
  *value = std::move(v);
  return true;
}

void KvParseText(std::string_view text, std::map<std::string, std::string>* out) {
  std::string k, v;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    if (KvParseLine(text.substr(start, nl - start), &k, &v))
      out->emplace(std::move(k), std::move(v));
    start = nl + 1;
  }
}

namespace {

// Reads `path` whole (a missing file is empty) after `start`. A file that the cache may
// keep is parsed into *keys and offered to it; else *keys is null.
int ReadForCache(const std::string& path, const KvReadStart& start, FileBytes* data,
                 std::shared_ptr<const KvKeys>* keys) {
  bool exists;
  struct stat st {};
  long fs_type = 0;
  keys->reset();
  const int rc = ReadWhole(path, data, &exists, &st, &start, &fs_type);
  if (rc == 0 && exists && fs_type != 0) {
    auto parsed = std::make_shared<KvKeys>();
    KvParseText(data->view(), parsed.get());
    *keys = parsed;
    KvCacheOffer(path, std::move(parsed), st, fs_type, start);
  }
  return rc;
}

}  // namespace

int KvGet(const std::string& path, const std::string& key, std::string* value, bool* found) {
  *found = false;
  if (!KvValidKey(key)) return -EINVAL;
  KvReadStart start;
  if (std::shared_ptr<const KvKeys> keys = KvCacheLookup(path, &start)) {
    const auto it = keys->find(key);
    if (it != keys->end()) {
      *value = it->second;
      *found = true;
    }
    return 0;
  }
  FileBytes data;
  std::shared_ptr<const KvKeys> parsed;
  const int rc = ReadForCache(path, start, &data, &parsed);
  if (rc != 0) return rc;
  *found = KvFindKey(data.view(), key, value);
  return 0;
}

int KvGetAll(const std::string& path, std::map<std::string, std::string>* out) {
  out->clear();
  KvReadStart start;
  if (std::shared_ptr<const KvKeys> keys = KvCacheLookup(path, &start)) {
    *out = *keys;
    return 0;
  }
  FileBytes data;
  std::shared_ptr<const KvKeys> parsed;
  const int rc = ReadForCache(path, start, &data, &parsed);
  if (rc != 0) return rc;
  if (parsed)
    *out = *parsed;
  else
    KvParseText(data.view(), out);
  return 0;
}

std::string KvReplaceKey(std::string text, std::string_view key, std::string_view line) {
  // Every line ends with '\n' in what is written.
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  size_t b, e;
  if (!FindKeyLine(text, key, 0, &b, &e, nullptr)) {
    text.append(line);
    text.push_back('\n');
    return text;
  }
  // The first line of the key takes the value (its '\n' stays); later ones go, each
  // with its '\n'. Edited in place: the text is the file, often large.
  text.replace(b, e - b, line);
  size_t pos = b + line.size() + 1;
  while (FindKeyLine(text, key, pos, &b, &e, nullptr)) {
    text.erase(b, e + 1 - b);
    pos = b;
  }
  return text;
}

int KvSet(const std::string& path_in, const std::string& key, const std::string& value) {
  if (!KvValidKey(key) || path_in.empty() || value.find('\0') != std::string::npos) return -EINVAL;
  // A symbolic link (a read-only root pointing to writable storage) is written through:
  // the file it names is replaced (or made), the link stays.
  std::string path;
  if (int rc = ResolveWriteTarget(path_in, &path)) return rc;
  const std::string lock_path = path + ".lock";
  bool lock_created = false;
  UniqueFd lock;
  if (int rc = AcquireLock(path, lock_path, &lock_created, &lock)) return rc;
  RemoveStaleTemps(path);
  FileBytes data;
  bool exists;
  struct stat st {};
  int rc = ReadWhole(path, &data, &exists, &st);
  if (rc == 0) {
    const std::string line = key + "=" + KvQuote(value);
    const std::string text = KvReplaceKey(std::string(data.view()), key, line);
    // A new file: 0666 less the umask; an existing one keeps its mode and owner.
    rc = CheckNewSize(text.size());
    int dir_sync = 0;
    if (rc == 0) rc = ReplaceFileAtomic(path, text, 0666, &dir_sync);
    // Stored: every reader now sees the new value, so the write is reported as made
    // (a failure would have the caller retry or report a change that took effect).
    if (rc == 0 && dir_sync != 0) {
      errno = -dir_sync;
      LogAt(LOG_WARNING,
            "%s: %s is stored, but its folder could not be synced (%m); the change may not "
            "survive a power cut",
            path.c_str(), key.c_str());
    }
  }
  ReleaseLock(std::move(lock), lock_path, lock_created, rc);
  return rc;
}

}  // namespace kolvsys

using kolvsys::ErrorResult;

extern "C" int ORVACFileGetKeyValue(const char* path, const char* key, char* value, size_t size,
                                    int flags) {
  if (!path || !key || !value || size == 0 || flags != 0) return ErrorResult(EINVAL);
  try {
    std::string v;
    bool found;
    int rc = kolvsys::KvGet(path, key, &v, &found);
    if (rc != 0) return ErrorResult(-rc);
    if (found) {
      size_t n = v.size() < size - 1 ? v.size() : size - 1;
      std::memcpy(value, v.data(), n);
      value[n] = '\0';
    }
    return 0;
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}

extern "C" int ORVACFileSetKeyValue(const char* path, const char* key, const char* value,
                                    int flags) {
  if (!path || !key || !value || flags != 0) return ErrorResult(EINVAL);
  try {
    int rc = kolvsys::KvSet(path, key, value);
    return rc == 0 ? 0 : ErrorResult(-rc);
  } catch (...) {
    return ErrorResult(ENOMEM);
  }
}
