// SPDX-License-Identifier: Apache-2.0
#include "accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kolvhost {
namespace {

constexpr size_t kMaxUser = 64;
constexpr size_t kMaxFile = 64 * 1024;
constexpr const char* kBadUser =
    "the user name is empty, longer than 64 or has blanks, ':' or control characters";

bool ValidHash(const std::string& h) {
  if (h.size() < 4 || h[0] != '$') return false;
  for (unsigned char ch : h)
    if (ch <= ' ' || ch == ':' || ch == 0x7f) return false;
  return true;
}

std::string RandomPassword() {
  unsigned char raw[24];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : raw) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// ParseAccounts; `allow_empty`: a file without an account (only comments) is no error.
bool ParseTable(const std::string& text, AccountTable* out, std::string* error, bool allow_empty) {
  AccountTable table;
  size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const auto colon = line.find(':');
    const std::string where = "line " + std::to_string(line_no) + ": ";
    if (colon == std::string::npos) {
      *error = where + "not USER:HASH";
      return false;
    }
    std::string user = line.substr(0, colon), hash = line.substr(colon + 1);
    if (!ValidAccountUser(user)) {
      *error = where + kBadUser;
      return false;
    }
    if (!ValidHash(hash)) {
      *error = where + "the hash of " + user + " is not a crypt(3) hash";
      return false;
    }
    if (!table.emplace(std::move(user), std::move(hash)).second) {
      *error = where + "user " + line.substr(0, colon) + " is given twice";
      return false;
    }
  }
  if (table.empty() && !allow_empty) {
    *error = "no account in it";
    return false;
  }
  *out = std::move(table);
  return true;
}

}  // namespace

bool ValidAccountUser(const std::string& u) {
  if (u.empty() || u.size() > kMaxUser) return false;
  for (unsigned char ch : u)
    if (ch <= ' ' || ch == ':' || ch == 0x7f) return false;
  return true;
}

bool ParseAccounts(const std::string& text, AccountTable* out, std::string* error) {
  return ParseTable(text, out, error, false);
}

namespace {

// Reads the accounts file at `path` with its checks: its text and its stat.
bool ReadAccountsText(const std::string& path, std::string* text, struct stat* st,
                      std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  text->clear();
  if (fd < 0) {
    *error = "accounts file " + path + ": " +
             (errno == ELOOP ? "a symbolic link (give the file itself)" : std::strerror(errno));
    return false;
  }
  bool ok = false;
  if (fstat(fd, st) != 0) {
    *error = "accounts file " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st->st_mode)) {
    *error = "accounts file " + path + ": not a regular file";
  } else if (st->st_mode & (S_IWGRP | S_IWOTH)) {
    *error = "accounts file " + path + ": its group or others may write it (chmod go-w)";
  } else if (st->st_size > static_cast<off_t>(kMaxFile)) {
    *error = "accounts file " + path + ": larger than 64 KiB";
  } else {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text->size() <= kMaxFile) text->append(buf, n);
    if (n < 0)
      *error = "accounts file " + path + ": " + std::strerror(errno);
    else
      ok = true;
  }
  close(fd);
  return ok;
}

}  // namespace

bool LoadAccountsFile(const std::string& path, AccountTable* out, std::string* error) {
  std::string text;
  struct stat st {};
  bool ok = ReadAccountsText(path, &text, &st, error);
  if (ok && !ParseAccounts(text, out, error)) {
    *error = "accounts file " + path + ": " + *error;
    ok = false;
  }
  explicit_bzero(text.data(), text.size());
  return ok;
}

namespace {

// `text` with the line of `user` given `hash` (a CR that ended it kept); every other
// line as it is.
std::string WithHash(const std::string& text, const std::string& user, const std::string& hash) {
  std::string next;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    if (line.compare(0, user.size() + 1, user + ":") == 0)
      next += user + ":" + hash + (!line.empty() && line.back() == '\r' ? "\r" : "");
    else
      next += line;
    if (end < text.size()) next += '\n';
    pos = end + 1;
  }
  return next;
}

// Puts `text` in place of the accounts file at `path`: a new file beside it, mode 0600
// and owned by `owner` (when not null), synced, renamed over it, the folder synced.
bool WriteAccountsText(const std::string& path, const std::string& text, const struct stat* owner,
                       std::string* error) {
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot write beside " + path + ": " + std::strerror(errno);
    return false;
  }
  if (owner && fchown(fd, owner->st_uid, owner->st_gid) != 0) {
    // Not root: the new file is this process's, as the old one could only be.
  }
  bool ok = true;
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (off != text.size() || fchmod(fd, 0600) != 0 || fsync(fd) != 0) {
    *error = "cannot write " + tmp + ": " + std::strerror(errno);
    ok = false;
  }
  close(fd);
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot replace " + path + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  const std::string dir =
      path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    fsync(d);
    close(d);
  }
  return true;
}

// Holds an exclusive flock on the folder of `path` while it lives, so that two writers
// of the file (the host's password change, --add-user) never lose one's change.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path) {
    const std::string dir =
        path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

bool ReplaceAccountHash(const std::string& path, const std::string& user, const std::string& hash,
                        AccountTable* out, std::string* error) {
  const FolderLock lock(path);
  std::string text, next;
  struct stat st {};
  AccountTable table;
  bool ok = ReadAccountsText(path, &text, &st, error) && ParseAccounts(text, &table, error);
  if (ok && !table.count(user)) {
    *error = "no account " + user;
    ok = false;
  }
  if (ok) {
    next = WithHash(text, user, hash);
    ok = ParseAccounts(next, &table, error) && WriteAccountsText(path, next, &st, error);
  }
  if (ok) *out = std::move(table);
  explicit_bzero(text.data(), text.size());
  explicit_bzero(next.data(), next.size());
  return ok;
}

bool AddAccount(const std::string& path, const std::string& user, const std::string& hash,
                bool replace, std::string* error) {
  if (!ValidAccountUser(user)) {
    *error = "user " + user + ": " + kBadUser;
    return false;
  }
  const FolderLock lock(path);
  std::string text, next;
  struct stat st {};
  AccountTable table;
  const bool exists = lstat(path.c_str(), &st) == 0 || errno != ENOENT;
  bool ok = !exists ||
            (ReadAccountsText(path, &text, &st, error) && ParseTable(text, &table, error, true));
  if (exists && !ok && error->compare(0, 5, "line ") == 0)
    *error = "accounts file " + path + ": " + *error;
  if (ok && table.count(user) && !replace) {
    *error = "user " + user + " is in " + path + " already (--force replaces its password)";
    ok = false;
  }
  if (ok) {
    if (table.count(user)) {
      next = WithHash(text, user, hash);
    } else {
      next = text;
      if (!next.empty() && next.back() != '\n') next += '\n';
      next += user + ":" + hash + "\n";
    }
    ok = ParseAccounts(next, &table, error) &&
         WriteAccountsText(path, next, exists ? &st : nullptr, error);
  }
  explicit_bzero(text.data(), text.size());
  explicit_bzero(next.data(), next.size());
  return ok;
}

std::string CryptHash(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();  // zeroed
  std::string out;
  if (crypt_rn(password.c_str(), setting.c_str(), data.get(), sizeof *data)) out = data->output;
  explicit_bzero(data.get(), sizeof *data);
  return out;
}

bool HashPassword(const std::string& password, std::string* hash, std::string* error,
                  unsigned cost) {
  if (password.empty()) {
    *error = "the password is empty";
    return false;
  }
  if (cost > 11) {
    *error = "the cost must be 1-11";
    return false;
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: libxcrypt takes them from the kernel.
  if (!crypt_gensalt_rn("$y$", cost, nullptr, 0, setting, sizeof setting)) {
    *error = std::string("crypt_gensalt_rn: ") + std::strerror(errno);
    return false;
  }
  *hash = CryptHash(password, setting);
  if (hash->empty() || (*hash)[0] == '*') {
    *error = "crypt_rn failed";
    return false;
  }
  return true;
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Accounts::Accounts(HashFunc hash) : hash_(std::move(hash)) {}

void Accounts::Set(AccountTable table) {
  std::string setting;
  if (!table.empty()) {
    setting = table.begin()->second;
  } else {
    char buf[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$y$", 0, nullptr, 0, buf, sizeof buf)) setting = buf;
  }
  std::string dummy = hash_(RandomPassword(), setting);
  auto shared = std::make_shared<const AccountTable>(std::move(table));
  std::lock_guard<std::mutex> lock(mu_);
  table_ = std::move(shared);
  dummy_ = std::move(dummy);
}

bool Accounts::Verify(const std::string& user, const std::string& password) const {
  std::shared_ptr<const AccountTable> table;
  std::string expected;
  {
    std::lock_guard<std::mutex> lock(mu_);
    table = table_;
    expected = dummy_;
  }
  bool known = false;
  if (table) {
    auto it = table->find(user);
    if (it != table->end()) {
      expected = it->second;
      known = true;
    }
  }
  const std::string got = hash_(password, expected);
  const bool match = !got.empty() && got[0] != '*' && ConstantTimeEqual(got, expected);
  return known && match;
}

std::string Accounts::HashOf(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!table_) return "";
  auto it = table_->find(user);
  return it == table_->end() ? "" : it->second;
}

}  // namespace kolvhost
