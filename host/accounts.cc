// SPDX-License-Identifier: Apache-2.0
#include "accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "durable_file.h"
#include "util.h"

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
  const kolvsys::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  text->clear();
  if (!fd.valid()) {
    *error = "accounts file " + path + ": " +
             (errno == ELOOP ? "a symbolic link (give the file itself)" : std::strerror(errno));
    return false;
  }
  bool ok = false;
  if (fstat(fd.get(), st) != 0) {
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
    while ((n = read(fd.get(), buf, sizeof buf)) > 0 && text->size() <= kMaxFile)
      text->append(buf, n);
    if (n < 0)
      *error = "accounts file " + path + ": " + std::strerror(errno);
    else
      ok = true;
  }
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

// Puts `text` in place of the accounts file at `path` (the folder locked by the caller):
// mode 0600 from the first byte on and the old file's owner (when there is one),
// through the one atomic writer.
bool WriteAccountsText(const std::string& path, const std::string& text, std::string* error) {
  kolvsys::RemoveStaleTemps(path);  // a killed writer's: the caller holds the folder's lock
  kolvsys::ReplaceOptions options;
  options.mode = 0600;
  options.exact_mode = true;
  kolvsys::ReplaceStep step = kolvsys::ReplaceStep::kNone;
  options.failed_step = &step;
  const int rc = WriteHostFile(path, text, options);
  if (rc == 0) return true;
  *error = (step == kolvsys::ReplaceStep::kRename ? "cannot replace " : "cannot write beside ") +
           path + ": " + std::strerror(-rc);
  return false;
}

// Holds an exclusive flock on the folder of `path` while it lives, so that two writers
// of the file (the host's password change, --add-user) never lose one's change.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path)
      : fd_(open(kolvsys::DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.valid()) {
      while (flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  kolvsys::UniqueFd fd_;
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
    ok = ParseAccounts(next, &table, error) && WriteAccountsText(path, next, error);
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
    ok = ParseAccounts(next, &table, error) && WriteAccountsText(path, next, error);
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

uint64_t YescryptCostBytes(unsigned cost) {
  return cost >= 1 && cost <= 11 ? (uint64_t{1} << 20) << (cost - 1) : 0;
}

uint64_t HashCheckBytes(const std::string& hash) {
  // "$y$" then the flavor, log2(N) - 1 and r - 1, one character each for the values
  // a cost gives (crypt(5); libxcrypt's encode64_uint32: a value under 48 is one).
  static constexpr char kItoa64[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (hash.size() < 7 || hash.compare(0, 3, "$y$") != 0) return 0;
  int value[3];
  for (int i = 0; i < 3; ++i) {
    const char* at = std::strchr(kItoa64, hash[3 + i]);
    if (!at || !*at || at - kItoa64 >= 48) return 0;
    value[i] = static_cast<int>(at - kItoa64);
  }
  const int n_log2 = value[1] + 1, r = value[2] + 1;
  if (n_log2 > 40) return 0;
  return uint64_t{128} * static_cast<uint64_t>(r) << n_log2;
}

HashBudget HashBudgetFor(uint64_t mem_total) {
  constexpr unsigned kLeast = 3, kMost = 5, kMostThreads = 2;
  const uint64_t budget = mem_total / 20;
  HashBudget b;
  b.cost = kLeast;
  while (b.cost < kMost && YescryptCostBytes(b.cost + 1) <= budget) ++b.cost;
  const uint64_t fit = budget / YescryptCostBytes(b.cost);
  b.threads = fit < 1 ? 1 : fit > kMostThreads ? kMostThreads : static_cast<unsigned>(fit);
  return b;
}

bool ParseMemTotal(const std::string& meminfo, uint64_t* bytes) {
  for (size_t at = 0; at < meminfo.size();) {
    size_t end = meminfo.find('\n', at);
    if (end == std::string::npos) end = meminfo.size();
    const std::string line = meminfo.substr(at, end - at);
    at = end + 1;
    unsigned long long kib = 0;
    char unit[8] = "";
    if (std::sscanf(line.c_str(), "MemTotal: %llu %7s", &kib, unit) == 2 &&
        std::strcmp(unit, "kB") == 0 && kib > 0 && kib < (1ull << 50)) {
      *bytes = static_cast<uint64_t>(kib) * 1024;
      return true;
    }
  }
  return false;
}

namespace {

std::string Mib(uint64_t bytes) { return std::to_string((bytes + (1 << 19)) >> 20) + " MiB"; }

}  // namespace

HashBudget ChooseHashBudget(unsigned cost, unsigned threads, const std::string& meminfo,
                            std::string* said) {
  std::string text, why;
  uint64_t mem = 0;
  std::ifstream in(meminfo);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  text = ss.str();
  const bool known = ParseMemTotal(text, &mem);
  if (!known) why = in ? "no MemTotal in " + meminfo : "cannot read " + meminfo;
  // Unknown memory: the least, as on the smallest box.
  HashBudget b = HashBudgetFor(known ? mem : 0);
  if (cost) b.cost = cost;
  if (threads) b.threads = threads;
  *said = "login hashing: " + std::to_string(b.threads) +
          (b.threads == 1 ? " thread" : " threads") + (threads ? " (--login-threads)" : "") +
          ", yescrypt cost " + std::to_string(b.cost) + " (" + Mib(YescryptCostBytes(b.cost)) +
          (cost ? ", --hash-cost)" : ")") +
          (known ? " for " + Mib(mem) + " of RAM" : ": the memory is unknown (" + why + ")");
  if (known && (cost || threads) && b.threads * YescryptCostBytes(b.cost) > mem / 20)
    *said +=
        "; hashing may take " + Mib(b.threads * YescryptCostBytes(b.cost)) + ", more than 5% of it";
  return b;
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
