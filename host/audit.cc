// SPDX-License-Identifier: Apache-2.0
#include "audit.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <utility>

#include "envelope.h"
#include "log.h"

namespace kolvhost {
namespace {

constexpr size_t kMaxParamsJson = 2048;
const std::string kGenesis(64, '0');

bool SecretName(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* word : {"pass", "secret", "token", "cookie", "key", "csrf"})
    if (name.find(word) != std::string::npos) return true;
  return false;
}

Json::Value Hidden(const Json::Value& v) {
  if (v.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = v.begin(); it != v.end(); ++it)
      out[it.name()] = SecretName(it.name()) ? Json::Value("(hidden)") : Hidden(*it);
    return out;
  }
  if (v.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : v) out.append(Hidden(item));
    return out;
  }
  return v;
}

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03dZ", static_cast<int>(ms));
  return std::string(buf) + frac;
}

// The text of file `path` ("" when it is missing); false on another error.
bool Slurp(const std::string& path, std::string* text, std::string* error) {
  text->clear();
  const kolv::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ENOENT) return true;
    *error = "audit file " + path + ": " + std::strerror(errno);
    return false;
  }
  char buf[65536];
  ssize_t n;
  while ((n = read(fd.get(), buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
  if (n < 0) *error = "audit file " + path + ": " + std::strerror(errno);
  return n == 0;
}

// The whole lines of `text`; a last line without its newline is left out and its
// length put in `torn`.
std::vector<std::string> Lines(const std::string& text, size_t* torn) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(text.substr(pos, nl - pos));
  *torn = text.size() - pos;
  return lines;
}

bool ParseRecord(const std::string& line, Json::Value* record) {
  std::string message;
  return ParseStrictJson(line, record, &message) && record->isObject() &&
         (*record)["seq"].isUInt64() && (*record)["prev"].isString();
}

}  // namespace

bool IsReadOnlyMethod(const std::string& api, const std::string& method) {
  if (api == "KOLV.Core.Network.MACClone")
    return method == "get" || method == "getRemoteMACAddress";
  if (api == "KOLV.Core.Network.Status")
    return method == "list" || method == "get" || method == "log" || method == "neighbours";
  return false;
}

Json::Value AuditParams(const Json::Value& params) {
  Json::Value out = Hidden(params);
  const std::string text = WriteJson(out);
  if (text.size() <= kMaxParamsJson) return out;
  Json::Value note(Json::objectValue);
  note["(not kept)"] = std::to_string(text.size()) + " bytes";
  return note;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[32];
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest) != 0) return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void AuditLog::CountLogin(const Json::Value& r) {
  if (r["api"].asString() != "webapi" || r["method"].asString() != "login") return;
  const std::string user = r["user"].asString();
  if (r["code"].asInt() == 0)
    failed_.erase(user);
  else if (r["code"].asInt() == kErrLoginFailed)
    ++failed_[user];
}

bool AuditLog::Open(const std::string& path, size_t max_bytes, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  kolv::UniqueFd fd(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) {
    *error = "audit file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text, older;
  if (!Slurp(path, &text, error) || !Slurp(path + ".1", &older, error)) return false;
  size_t torn = 0, older_torn = 0;
  std::vector<std::string> lines = Lines(text, &torn);
  if (torn > 0) {
    if (ftruncate(fd.get(), static_cast<off_t>(text.size() - torn)) != 0 ||
        fdatasync(fd.get()) != 0) {
      *error = "audit file " + path + ": cannot cut its torn last record: " + std::strerror(errno);
      return false;
    }
    Log(LOG_WARNING,
        "audit file %s: its last record was cut short (%zu bytes, a crash while it "
        "was written): removed, not taken as a record",
        path.c_str(), torn);
  }
  const std::vector<std::string> older_lines = Lines(older, &older_torn);
  failed_.clear();
  for (const std::vector<std::string>* set :
       {&older_lines, const_cast<const std::vector<std::string>*>(&lines)}) {
    for (const std::string& line : *set) {
      Json::Value r;
      if (ParseRecord(line, &r)) CountLogin(r);
    }
  }
  const std::vector<std::string>& chain = lines.empty() ? older_lines : lines;
  seq_ = 0;
  last_hash_ = kGenesis;
  if (!chain.empty()) {
    Json::Value r;
    if (ParseRecord(chain.back(), &r)) {
      seq_ = r["seq"].asUInt64();
    } else {
      Log(LOG_ERR,
          "audit file %s: its last record is garbled; the chain goes on from it (see "
          "--verify-audit)",
          path.c_str());
      seq_ = chain.size();
    }
    last_hash_ = Sha256Hex(chain.back());
  }
  fd_ = std::move(fd);
  path_ = path;
  max_bytes_ = max_bytes;
  size_ = text.size() - torn;
  return true;
}

bool AuditLog::Record(const AuditEvent& e) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t seq = seq_ + 1;
  const std::string line =
      "{\"seq\":" + std::to_string(seq) + ",\"time\":\"" + UtcNow() +
      "\",\"user\":" + WriteJson(Json::Value(e.user)) +
      ",\"addr\":" + WriteJson(Json::Value(e.addr)) + ",\"api\":" + WriteJson(Json::Value(e.api)) +
      ",\"method\":" + WriteJson(Json::Value(e.method)) +
      ",\"params\":" + WriteJson(AuditParams(e.params)) + ",\"code\":" + std::to_string(e.code) +
      ",\"prev\":\"" + last_hash_ + "\"}";
  if (syslog_) syslog(LOG_AUTH | LOG_NOTICE, "audit %s", line.c_str());
  seq_ = seq;
  last_hash_ = Sha256Hex(line);
  Json::Value parsed;
  if (ParseRecord(line, &parsed)) CountLogin(parsed);
  if (!fd_.valid()) return path_.empty();
  if (size_ > 0 && size_ + line.size() + 1 > max_bytes_) {
    // The older file goes; the new one's first record chains to this file's last.
    if (rename(path_.c_str(), (path_ + ".1").c_str()) != 0) {
      Log(LOG_ERR, "audit file %s: cannot rotate it: %s", path_.c_str(), std::strerror(errno));
    } else {
      kolv::UniqueFd fd(
          open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd.valid()) {
        Log(LOG_ERR, "audit file %s: %s", path_.c_str(), std::strerror(errno));
        return false;
      }
      fd_ = std::move(fd);
      size_ = 0;
      const std::string dir =
          path_.find('/') == std::string::npos ? "." : path_.substr(0, path_.rfind('/') + 1);
      const kolv::UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (d.valid()) fsync(d.get());
    }
  }
  const std::string out = line + "\n";
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = write(fd_.get(), out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  size_ += off;
  if (off != out.size() || fdatasync(fd_.get()) != 0) {
    Log(LOG_ERR, "audit file %s: record %llu not written: %s", path_.c_str(),
        static_cast<unsigned long long>(seq), std::strerror(errno));
    return false;
  }
  return true;
}

bool AuditLog::ReadLines(const std::string& path, std::vector<std::string>* lines) {
  std::string text, error;
  if (!Slurp(path, &text, &error)) return false;
  size_t torn = 0;
  for (std::string& l : Lines(text, &torn)) lines->push_back(std::move(l));
  return true;
}

std::vector<Json::Value> AuditLog::Read(uint64_t cursor, size_t limit, uint64_t* next) {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!path_.empty()) {
      ReadLines(path_ + ".1", &lines);
      ReadLines(path_, &lines);
    }
  }
  std::vector<Json::Value> out;
  for (const std::string& line : lines) {
    Json::Value r;
    if (ParseRecord(line, &r) && r["seq"].asUInt64() > cursor) out.push_back(std::move(r));
  }
  if (cursor == 0 && out.size() > limit) out.erase(out.begin(), out.end() - limit);
  if (out.size() > limit) out.resize(limit);
  *next = out.empty() ? cursor : out.back()["seq"].asUInt64();
  return out;
}

bool AuditLog::has_file() {
  std::lock_guard<std::mutex> lock(mu_);
  return fd_.valid();
}

unsigned AuditLog::FailedLogins(const std::string& user) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failed_.find(user);
  return it == failed_.end() ? 0 : it->second;
}

bool VerifyAuditFile(const std::string& path, std::string* summary, std::string* error) {
  std::string text, older;
  if (!Slurp(path, &text, error)) return false;
  if (access(path.c_str(), F_OK) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  size_t torn = 0, older_torn = 0;
  const std::vector<std::string> lines = Lines(text, &torn);
  std::string prev_hash, note;
  uint64_t prev_seq = 0, first_seq = 0;
  bool anchored = false;  // the first record's link is known
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string where = path + ": line " + std::to_string(i + 1);
    Json::Value r;
    if (!ParseRecord(lines[i], &r)) {
      *error =
          where + (i ? " (after record " + std::to_string(prev_seq) + ")" : "") + ": not a record";
      return false;
    }
    const uint64_t seq = r["seq"].asUInt64();
    const std::string prev = r["prev"].asString();
    const std::string name = where + ", record " + std::to_string(seq);
    if (i == 0) {
      first_seq = seq;
      if (seq == 1) {
        prev_hash = kGenesis;
        anchored = true;
      } else if (Slurp(path + ".1", &older, error) && !older.empty()) {
        const std::vector<std::string> old_lines = Lines(older, &older_torn);
        Json::Value last;
        if (!old_lines.empty() && ParseRecord(old_lines.back(), &last) &&
            last["seq"].asUInt64() + 1 == seq) {
          prev_hash = Sha256Hex(old_lines.back());
          anchored = true;
        }
      }
      if (!anchored) note = "; its first record chains to an older file that is not there";
    } else if (seq != prev_seq + 1) {
      *error = name + ": follows record " + std::to_string(prev_seq) +
               " (a record is missing or out of place)";
      return false;
    }
    if ((anchored || i > 0) && prev != prev_hash) {
      *error = name +
               ": its prev is not the SHA-256 of the record before it (that one or this "
               "one was changed)";
      return false;
    }
    prev_hash = Sha256Hex(lines[i]);
    prev_seq = seq;
  }
  if (torn > 0) {
    *error = path + ": a torn last record after record " + std::to_string(prev_seq) +
             " (the host cuts it off at its next start)";
    return false;
  }
  *summary =
      path + ": " + std::to_string(lines.size()) + " records" +
      (lines.empty() ? ""
                     : " (" + std::to_string(first_seq) + " to " + std::to_string(prev_seq) + ")") +
      note + ", the chain is whole";
  return true;
}

}  // namespace kolvhost
