// The key-value file (ORVACFileGetKeyValue, ORVACFileSetKeyValue).
//
// Readers take no lock: a writer replaces the file by rename(), so a reader sees the
// old or the new file whole. Writers serialize on an exclusive flock() of "<file>.lock",
// which is never renamed (and removed only by the writer that made it, when its write
// failed), and re-read the file under it, so no update of another process is lost.
#include "kvfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kolv_sys.h"
#include "util.h"

namespace kolvsys {
namespace {

constexpr size_t kMaxKey = 64;
constexpr off_t kMaxFile = 1 << 20;  // a configuration file, not a database
constexpr const char kTmpInfix[] = ".tmp.";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the whole file into lines (without their '\n'). A missing file is empty.
int ReadLines(const std::string& path, std::vector<std::string>* lines, bool* exists,
              struct stat* st) {
  lines->clear();
  *exists = false;
  std::string data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -errno;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    int err = S_ISREG(st->st_mode) ? errno : EINVAL;
    close(fd);
    return -err;
  }
  if (st->st_size > kMaxFile) {
    close(fd);
    return -EFBIG;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return -err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > static_cast<size_t>(kMaxFile)) {
      close(fd);
      return -EFBIG;
    }
  }
  close(fd);
  *exists = true;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    lines->push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return 0;
}

int WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    off += static_cast<size_t>(n);
  }
  return 0;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Under the lock no other writer runs, so temporary files left beside the file are
// those of writers that died before their rename.
void RemoveStaleTemps(const std::string& dir, const std::string& base) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  const std::string prefix = base + kTmpInfix;
  while (struct dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
        std::strlen(e->d_name) == prefix.size() + 8)
      unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

// Creates "<path>.tmp.XXXXXXXX" exclusively (mode 0666 less the umask).
int CreateTemp(const std::string& path, std::string* tmp) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char rnd[8];
    if (getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return -EIO;
    std::string name = path + kTmpInfix;
    for (unsigned char r : rnd) name += kChars[r % (sizeof kChars - 1)];
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      *tmp = name;
      return fd;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

int FsyncDir(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  // EINVAL: the filesystem cannot sync a folder; the rename is all there is.
  int rc = fsync(fd) == 0 || errno == EINVAL ? 0 : -errno;
  close(fd);
  return rc;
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

// Opens and flock()s `lock_path`. *created tells that this call made the file; such a
// writer removes it again when its write fails, so a writer that got the lock checks
// that the path still names the file it locked, and tries again otherwise.
int AcquireLock(const std::string& lock_path, bool* created) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *created = false;
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *created = true;
    } else if (errno == EEXIST) {
      fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;
    }
    if (fd < 0) return -errno;
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        close(fd);
        return -err;
      }
    }
    struct stat held {}, named {};
    if (fstat(fd, &held) == 0 && stat(lock_path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      return fd;
    close(fd);
  }
  return -EAGAIN;
}

// Releases the lock; a lock file this write made is removed when the write failed.
void ReleaseLock(int fd, const std::string& lock_path, bool created, int rc) {
  if (created && rc != 0) unlink(lock_path.c_str());
  close(fd);
}

// Writes `lines` to a temporary file and renames it over `path`.
int ReplaceFile(const std::string& path, const std::vector<std::string>& lines, bool exists,
                const struct stat& st) {
  std::string data;
  for (const std::string& line : lines) data += line + '\n';
  if (int rc = CheckNewSize(data.size())) return rc;
  std::string tmp;
  int fd = CreateTemp(path, &tmp);
  if (fd < 0) return fd;
  int rc = 0;
  if (exists) {
    if (fchmod(fd, st.st_mode & 07777) != 0) rc = -errno;
    // Keep the owner too where we may (root); elsewhere the file is ours anyway.
    if (rc == 0 && (st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
      rc = -errno;
  }
  if (rc == 0) rc = WriteAll(fd, data);
  if (rc == 0 && fsync(fd) != 0) rc = -errno;
  if (close(fd) != 0 && rc == 0) rc = -errno;
  if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = -errno;
  if (rc != 0) {
    unlink(tmp.c_str());
    return rc;
  }
  return FsyncDir(DirOf(path));
}

}  // namespace

bool KvValidKey(const std::string& key) {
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

bool KvParseLine(const std::string& line, std::string* key, std::string* value) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] == '#') return false;
  size_t eq = line.find('=', i);
  if (eq == std::string::npos) return false;
  std::string k = line.substr(i, eq - i);
  if (!KvValidKey(k)) return false;
  std::string v;
  size_t p = eq + 1;
  if (p < line.size() && line[p] == '"') {
    bool closed = false;
    for (++p; p < line.size(); ++p) {
      char c = line[p];
      if (c == '"') {
        closed = true;
        ++p;
        break;
      }
      if (c != '\\') {
        v += c;
        continue;
      }
      if (++p == line.size()) return false;
      switch (line[p]) {
        case 'n':
          v += '\n';
          break;
        case 't':
          v += '\t';
          break;
        case 'r':
          v += '\r';
          break;
        case 'x': {
          int hi = p + 1 < line.size() ? HexDigit(line[p + 1]) : -1;
          int lo = p + 2 < line.size() ? HexDigit(line[p + 2]) : -1;
          if (hi < 0 || lo < 0) return false;
          v += static_cast<char>(hi * 16 + lo);
          p += 2;
          break;
        }
        default:
          v += line[p];  // \" \\ and any other escaped character stand for themselves
      }
    }
    if (!closed) return false;
    // Only blanks (and a CR of a CRLF file) may follow the closing quote.
    if (line.find_first_not_of(" \t\r", p) != std::string::npos) return false;
  } else {
    // A bare value runs to the end of the line, as written by hand.
    v = line.substr(p);
    if (!v.empty() && v.back() == '\r') v.pop_back();
  }
  *key = k;
  *value = v;
  return true;
}

int KvGet(const std::string& path, const std::string& key, std::string* value, bool* found) {
  *found = false;
  if (!KvValidKey(key)) return -EINVAL;
  std::vector<std::string> lines;
  bool exists;
  struct stat st {};
  int rc = ReadLines(path, &lines, &exists, &st);
  if (rc != 0) return rc;
  std::string k, v;
  for (const std::string& line : lines) {
    if (KvParseLine(line, &k, &v) && k == key) {
      *value = v;
      *found = true;
      return 0;
    }
  }
  return 0;
}

int KvGetAll(const std::string& path, std::map<std::string, std::string>* out) {
  out->clear();
  std::vector<std::string> lines;
  bool exists;
  struct stat st {};
  int rc = ReadLines(path, &lines, &exists, &st);
  if (rc != 0) return rc;
  std::string k, v;
  for (const std::string& line : lines)
    if (KvParseLine(line, &k, &v)) out->emplace(k, v);
  return 0;
}

int KvSet(const std::string& path_in, const std::string& key, const std::string& value) {
  if (!KvValidKey(key) || path_in.empty() || value.find('\0') != std::string::npos) return -EINVAL;
  // A symbolic link (a read-only root pointing to writable storage) is written through:
  // the file it names is replaced (or made), the link stays.
  std::string path;
  if (int rc = ResolveWriteTarget(path_in, &path)) return rc;
  if (int rc = CheckWritable(path)) return rc;
  const std::string lock_path = path + ".lock";
  bool lock_created = false;
  const int lock_fd = AcquireLock(lock_path, &lock_created);
  if (lock_fd < 0) return lock_fd;
  RemoveStaleTemps(DirOf(path), BaseOf(path));
  std::vector<std::string> lines;
  bool exists;
  struct stat st {};
  int rc = ReadLines(path, &lines, &exists, &st);
  if (rc == 0) {
    const std::string line = key + "=" + KvQuote(value);
    std::vector<std::string> out;
    bool placed = false;
    std::string k, v;
    for (const std::string& l : lines) {
      if (KvParseLine(l, &k, &v) && k == key) {
        // The first line of the key takes the value; later duplicates go.
        if (!placed) out.push_back(line);
        placed = true;
      } else {
        out.push_back(l);
      }
    }
    if (!placed) out.push_back(line);
    rc = ReplaceFile(path, out, exists, st);
  }
  ReleaseLock(lock_fd, lock_path, lock_created, rc);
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
