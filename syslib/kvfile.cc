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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// Reads the whole file into `data`. A missing file is empty, with *exists false.
// `fs_type`, when given, is set to the filesystem's type (fstatfs), 0 if unknown.
int ReadWhole(const std::string& path, std::string* data, bool* exists, struct stat* st,
              long* fs_type = nullptr) {
  data->clear();
  *exists = false;
  // O_NONBLOCK: a FIFO or device is refused below, not waited on.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? 0 : -errno;
  int rc = 0;
  if (fstat(fd.get(), st) != 0)
    rc = -errno;
  else if (!S_ISREG(st->st_mode))
    rc = -EINVAL;
  else if (st->st_size > kMaxFile)
    rc = -EFBIG;
  struct statfs fs {};
  if (fs_type) *fs_type = rc == 0 && fstatfs(fd.get(), &fs) == 0 ? static_cast<long>(fs.f_type) : 0;
  // The size fstat gave and a byte more, so that one read sees the end; a file that
  // grows meanwhile is read on, up to the limit.
  size_t len = 0;
  if (rc == 0) data->resize(static_cast<size_t>(st->st_size) + 1);
  while (rc == 0) {
    if (len == data->size()) {
      if (len > static_cast<size_t>(kMaxFile)) {
        rc = -EFBIG;
        break;
      }
      data->resize(std::min(2 * len, static_cast<size_t>(kMaxFile) + 1));
    }
    ssize_t n = read(fd.get(), &(*data)[len], data->size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = -errno;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  if (rc != 0) {
    data->clear();
    return rc;
  }
  data->resize(len);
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

// The first key line of `key` (valid) that starts at or after `from`, a line start:
// its begin and its end (the offset of its '\n', or text.size()), and its value when
// `value` is not null. False when there is none.
//
// It searches for "key=" and takes a hit that only blanks separate from the start of
// its line: the key then runs from the line's first non-blank to its first '=', as
// KvParseLine reads it. Key characters are neither blanks, '#' nor '='.
bool FindKeyLine(std::string_view text, std::string_view key, size_t from, size_t* begin,
                 size_t* end, std::string* value) {
  char needle[kMaxKey + 1];
  std::memcpy(needle, key.data(), key.size());
  needle[key.size()] = '=';
  const size_t needle_len = key.size() + 1;
  size_t pos = from;
  while (pos < text.size()) {
    const void* hit = memmem(text.data() + pos, text.size() - pos, needle, needle_len);
    if (!hit) return false;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    size_t b = at;
    while (b > pos && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    if (b != 0 && text[b - 1] != '\n') {
      pos = at + 1;  // inside a line: some other key's value
      continue;
    }
    const char* nl =
        static_cast<const char*>(std::memchr(text.data() + at, '\n', text.size() - at));
    const size_t e = nl ? static_cast<size_t>(nl - text.data()) : text.size();
    if (ParseValue(text.substr(at + needle_len, e - at - needle_len), value)) {
      *begin = b;
      *end = e;
      return true;
    }
    pos = e + 1;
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

// Reads `path` whole (a missing file is empty) and offers it to the cache.
int ReadForCache(const std::string& path, std::string* data) {
  const KvReadStart start = KvCacheReadStart();
  bool exists;
  struct stat st {};
  long fs_type = 0;
  const int rc = ReadWhole(path, data, &exists, &st, &fs_type);
  if (rc == 0 && exists) KvCacheOffer(path, *data, st, fs_type, start);
  return rc;
}

}  // namespace

int KvGet(const std::string& path, const std::string& key, std::string* value, bool* found) {
  *found = false;
  if (!KvValidKey(key)) return -EINVAL;
  if (std::shared_ptr<const KvKeys> keys = KvCacheLookup(path)) {
    const auto it = keys->find(key);
    if (it != keys->end()) {
      *value = it->second;
      *found = true;
    }
    return 0;
  }
  std::string data;
  const int rc = ReadForCache(path, &data);
  if (rc != 0) return rc;
  *found = KvFindKey(data, key, value);
  return 0;
}

int KvGetAll(const std::string& path, std::map<std::string, std::string>* out) {
  out->clear();
  if (std::shared_ptr<const KvKeys> keys = KvCacheLookup(path)) {
    *out = *keys;
    return 0;
  }
  std::string data;
  const int rc = ReadForCache(path, &data);
  if (rc != 0) return rc;
  KvParseText(data, out);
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
  std::string data;
  bool exists;
  struct stat st {};
  int rc = ReadWhole(path, &data, &exists, &st);
  if (rc == 0) {
    const std::string line = key + "=" + KvQuote(value);
    const std::string text = KvReplaceKey(std::move(data), key, line);
    // A new file: 0666 less the umask; an existing one keeps its mode and owner.
    rc = CheckNewSize(text.size());
    if (rc == 0) rc = ReplaceFileAtomic(path, text, 0666);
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
