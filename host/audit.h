// SPDX-License-Identifier: Apache-2.0
// The audit trail: who logged in, out, changed a password or called a method that
// changes state, from where, when, with what result. Each record goes to syslog
// (LOG_AUTH) and to a bounded file of JSON lines, each carrying the SHA-256 of the
// line before it, so that a changed, removed or inserted line shows.
#ifndef KOLV_HOST_AUDIT_H_
#define KOLV_HOST_AUDIT_H_

#include <json/value.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace kolvhost {

// The methods that change nothing and are not recorded; every other call is.
bool IsReadOnlyMethod(const std::string& api, const std::string& method);

// `params` for the record: members whose name says secret (password, token, cookie,
// secret, key) replaced by "(hidden)", at any depth; more than 2 KiB of JSON replaced
// by a note of its size.
Json::Value AuditParams(const Json::Value& params);

struct AuditEvent {
  std::string user;  // "" when not known (a login of an unknown name)
  std::string addr;
  std::string api, method;  // "login", "logout", "password" under api "webapi" for access
  Json::Value params{Json::objectValue};
  int code = 0;  // 0 success, else the host's or the module's error code
};

// The SHA-256 of `text` as 64 hex digits.
std::string Sha256Hex(const std::string& text);

class AuditLog {
 public:
  // Records go to syslog only until Open.
  AuditLog() = default;
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  // Appends to `path` from now on, rotated to `path`.1 (replacing the older one) when a
  // record would take it over `max_bytes`. A last line without its newline (a write
  // cut by a crash) is cut off and logged, never taken as a record; the chain goes on
  // from the last whole record, in `path` or else in `path`.1. Returns false with
  // `error` set when the file cannot be opened or read.
  bool Open(const std::string& path, size_t max_bytes, std::string* error);

  // Writes one record: {"seq","time","user","addr","api","method","params","code",
  // "prev"}, appended with O_APPEND and synced (fdatasync) before it returns, and to
  // syslog. Thread-safe. False when the file write failed (the failure is logged;
  // syslog still has the record).
  bool Record(const AuditEvent& event);

  // True once Open has succeeded.
  bool has_file();

  // Whether records go to syslog too (they do unless a test says not).
  void set_syslog(bool on) { syslog_ = on; }

  // The records after seq `cursor` (oldest first), at most `limit`; with cursor 0 the
  // newest `limit`. `next` is the seq of the last one given (or `cursor`).
  std::vector<Json::Value> Read(uint64_t cursor, size_t limit, uint64_t* next);

  // The failed logins (wrong password) of `user` since the user's last recorded
  // successful login (the count starts again when the next success is recorded).
  unsigned FailedLogins(const std::string& user);

 private:
  bool ReadLines(const std::string& path, std::vector<std::string>* lines);
  void CountLogin(const Json::Value& record);

  std::mutex mu_;
  std::string path_;
  size_t max_bytes_ = 0;
  kolv::UniqueFd fd_;  // the audit file, appended to
  size_t size_ = 0;
  uint64_t seq_ = 0;
  std::string last_hash_ = std::string(64, '0');
  std::map<std::string, unsigned> failed_;  // failed logins since the last success
  bool syslog_ = true;
};

// Checks audit file `path`: each line a record whose seq follows the one before and
// whose prev is the SHA-256 of the line before (the first line's: of the last line of
// `path`.1 when that is there and ends right before, or 64 zeros for seq 1). Returns
// true with `summary` set, or false with `error` naming the first broken record.
bool VerifyAuditFile(const std::string& path, std::string* summary, std::string* error);

}  // namespace kolvhost

#endif  // KOLV_HOST_AUDIT_H_
