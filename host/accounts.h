// SPDX-License-Identifier: Apache-2.0
// The administrator accounts: a file of USER:HASH lines, HASH a crypt(3) hash
// (yescrypt from HashPassword), and the password check.
#ifndef KOLV_HOST_ACCOUNTS_H_
#define KOLV_HOST_ACCOUNTS_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kolvhost {

// User name -> hash.
using AccountTable = std::map<std::string, std::string>;

// Parses the text of an accounts file: one USER:HASH a line; blank lines and lines
// starting with '#' are skipped. USER is 1-64 characters without ':', blanks or
// control characters, each at most once; HASH a crypt(3) hash ("$id$...", no blanks).
// Returns true with `out` filled, or false with `error` naming the line; the text of
// a line is never quoted (it holds a hash).
bool ParseAccounts(const std::string& text, AccountTable* out, std::string* error);

// True when `user` may be a user name of the file: 1-64 bytes, none of them ':', a
// blank or a control character.
bool ValidAccountUser(const std::string& user);

// Reads and parses the accounts file at `path`. Refuses a symbolic link, a file that
// is not a regular file, and one that its group or others may write. Returns true, or false with
// `error`.
bool LoadAccountsFile(const std::string& path, AccountTable* out, std::string* error);

// Sets the hash of `user` in the accounts file at `path` (same checks as
// LoadAccountsFile; every other line kept as it is): a new file beside it, mode 0600
// and the old file's owner, synced, renamed over it, the folder synced, so that the
// file is the old or the new one whole; the read and the write under a flock of the
// folder (AddAccount takes it too). Returns true with `out` the accounts now, or false
// with `error` set (the file unchanged).
bool ReplaceAccountHash(const std::string& path, const std::string& user, const std::string& hash,
                        AccountTable* out, std::string* error);

// Adds the account `user` with `hash` to the accounts file at `path`, written as
// ReplaceAccountHash does (every other line kept); makes the file (mode 0600) when it is
// missing. A user already in the file is refused unless `replace`, which then gives it
// the new hash. Refuses a bad user name and a file LoadAccountsFile would refuse
// (a file with comments only is taken). Returns true, or false with `error` set (the
// file unchanged).
bool AddAccount(const std::string& path, const std::string& user, const std::string& hash,
                bool replace, std::string* error);

// A new yescrypt hash of `password` with a fresh random salt, at `cost` 1-11 (0:
// libxcrypt's default, 5: 16 MiB and some 30 ms on a PC; each step doubles both).
// Returns true, or false with `error` set.
bool HashPassword(const std::string& password, std::string* hash, std::string* error,
                  unsigned cost = 0);

// One-way hash of `password` under `setting` (a hash or a salt setting) as crypt_rn
// computes it; empty on failure.
std::string CryptHash(const std::string& password, const std::string& setting);

// Compares two strings in time that depends on their lengths only.
bool ConstantTimeEqual(const std::string& a, const std::string& b);

// The accounts in use; replaced whole on reload. Thread-safe.
class Accounts {
 public:
  using HashFunc =
      std::function<std::string(const std::string& password, const std::string& setting)>;
  // `hash` computes a hash (CryptHash; tests record the settings it is given).
  explicit Accounts(HashFunc hash = CryptHash);

  // Puts `table` in use. An unknown user is then checked against a dummy hash made
  // with the first account's setting, so that it costs the same work as a wrong password.
  void Set(AccountTable table);

  // True when `user` exists and `password` is its password. Always hashes once.
  bool Verify(const std::string& user, const std::string& password) const;

  // The hash of `user`, empty when there is none.
  std::string HashOf(const std::string& user) const;

 private:
  HashFunc hash_;
  mutable std::mutex mu_;
  std::shared_ptr<const AccountTable> table_;
  std::string dummy_;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_ACCOUNTS_H_
