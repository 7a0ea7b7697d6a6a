// SPDX-License-Identifier: Apache-2.0
#include "netstatus.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "../syslib/util.h"
#include "answer.h"
#include "kolv_sys.h"
#include "kolv_sys_status.h"

namespace netstatus {
namespace {

constexpr size_t kMaxInterfaces = 64;

const char* RoleName(int role) { return role == KOLV_NETIF_ROLE_WAN ? "WAN" : "LAN"; }

const char* ProtoName(int proto) {
  switch (proto) {
    case KOLV_NETIF_PROTO_DHCP:
      return "dhcp";
    case KOLV_NETIF_PROTO_STATIC:
      return "static";
    default:
      return "other";
  }
}

// The factory MAC text that the library read as 12 lower-case hex digits; null when the
// file is unreadable or does not hold one.
Json::Value FactoryMac(std::string mac) {
  if (mac.size() != 12 || mac.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return Json::Value();
  for (char& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return mac;
}

const char* SwitchResult(int32_t result) {
  switch (result) {
    case KOLV_SWITCH_WATCHING:
      return "watching";
    case KOLV_SWITCH_BOUND:
      return "bound";
    case KOLV_SWITCH_REVERTED:
      return "reverted";
    default:
      return nullptr;
  }
}

// The last watched MAC switch of an interface, null when it has had none. A record
// that cannot be read is logged and shown as none: the rest of the status still holds.
Json::Value LastSwitch(const std::string& ifname) {
  KOLVNetIFSwitch sw;
  std::memset(&sw, 0, sizeof sw);
  if (KOLVNetIFGetSwitch(ifname.c_str(), 0, &sw) != 0) {
    if (errno != ENOENT)
      kolvsys::LogErrno(-errno, "cannot read the last MAC switch of %s: %m", ifname.c_str());
    return Json::Value();
  }
  const char* result = SwitchResult(sw.iResult);
  if (!result) return Json::Value();
  using K = Json::StaticString;
  Json::Value out(Json::objectValue);
  out[K("from")] = MacText(sw.abFrom);
  out[K("to")] = MacText(sw.abTo);
  out[K("started")] = TimeOrNull(sw.llStarted);
  out[K("deadline")] = TimeOrNull(sw.llDeadline);
  out[K("ended")] = TimeOrNull(sw.llEnded);
  out[K("result")] = result;
  out[K("reason")] = FieldText(sw.szReason, sizeof sw.szReason);
  return out;
}

// The answer of `get`, assembled in this one place: a field more is a line more. Keys
// are static strings and parts are moved in, so nothing is copied twice.
Json::Value GetAnswer(const KOLVNetIFStatus& st, const KOLVNetIFClone& clone,
                      Json::Value last_switch, Json::Value ipv6) {
  using K = Json::StaticString;
  const std::string value = FieldText(clone.szValue, sizeof clone.szValue);
  Json::Value data(Json::objectValue);
  data[K("ifname")] = st.szIfname;
  data[K("role")] = K(RoleName(st.iRole));
  data[K("proto")] = K(ProtoName(st.iProto));
  Json::Value& link = data[K("link")] = Json::Value(Json::objectValue);
  link[K("up")] = st.blAdminUp != 0;
  link[K("carrier")] = st.blCarrier != 0;
  data[K("mac")] = MacText(st.abHwAddr);
  data[K("factory_mac")] = FactoryMac(FieldText(clone.szFactoryMac, sizeof clone.szFactoryMac));
  Json::Value& cl = data[K("clone")] = Json::Value(Json::objectValue);
  cl[K("enabled")] = !value.empty();
  cl[K("mac")] = value;
  Json::Value& ipv4 = data[K("ipv4")];  // null without an address
  Json::Value address = AddrOrNull(AF_INET, st.abIPv4Addr);
  if (!address.isNull()) {
    ipv4[K("address")] = std::move(address);
    ipv4[K("prefix")] = st.bIPv4Prefix;
    ipv4[K("gateway")] = AddrOrNull(AF_INET, st.abIPv4Gateway);
  }
  Json::Value& lease = data[K("lease")];  // null: a static interface, or no lease yet
  if (st.blLease) {
    lease[K("address")] = AddrOrNull(AF_INET, st.abLeaseAddr);
    lease[K("server")] = AddrOrNull(AF_INET, st.abLeaseServer);
    lease[K("seconds")] = st.dwLeaseSeconds;
    lease[K("obtained")] = TimeOrNull(st.llLeaseObtained);
    lease[K("expires")] = TimeOrNull(st.llLeaseExpires);
  }
  data[K("last_switch")] = std::move(last_switch);
  data[K("ipv6")] = std::move(ipv6);
  data[K("probe_timeout_ms")] = st.dwProbeTimeoutMs;
  data[K("time")] = Json::Int64(std::time(nullptr));
  return data;
}

bool StringParam(KOLV::APIRequest* request, KOLV::APIResponse* response, const char* name,
                 std::string* out) {
  const Json::Value v = request->GetParam(name, Json::Value());
  if (!request->HasParam(name) || !v.isString()) {
    response->SetError(KOLV_ERR_BAD_PARAM, Json::Value(name));
    return false;
  }
  *out = v.asString();
  return true;
}

// "FILE:OFFSET", both decimal, as `log` hands it out.
bool ParseCursor(const std::string& text, KOLVLogPos* pos) {
  unsigned long long file = 0, offset = 0;
  int used = 0;
  if (text.empty() || text.size() > 41 ||
      text.find_first_not_of("0123456789:") != std::string::npos)
    return false;
  errno = 0;
  if (std::sscanf(text.c_str(), "%llu:%llu%n", &file, &offset, &used) != 2 || errno ||
      static_cast<size_t>(used) != text.size())
    return false;
  pos->qwFile = file;
  pos->qwOffset = offset;
  return true;
}

// True when a syslog line was logged by this process: "... NAME: text" or
// "... NAME[PID]: text", NAME being the program's name as syslog tags it.
bool OwnLine(const std::string& line) {
  const std::string name = program_invocation_short_name;
  const std::string plain = " " + name + ": ";
  const std::string with_pid = " " + name + "[" + std::to_string(getpid()) + "]: ";
  return line.find(plain) != std::string::npos || line.find(with_pid) != std::string::npos;
}

}  // namespace

void List(KOLV::APIRequest*, KOLV::APIResponse* response) {
  std::vector<KOLVNetIFEntry> entries(kMaxInterfaces);
  const int n = KOLVNetIFList(entries.data(), entries.size(), 0);
  if (n < 0) {
    kolvsys::LogErrno(-errno, "cannot list the interfaces: %m");
    response->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return;
  }
  Json::Value list(Json::arrayValue);
  for (size_t i = 0; i < static_cast<size_t>(n) && i < entries.size(); ++i) {
    Json::Value e;
    e["ifname"] = entries[i].szIfname;
    e["role"] = RoleName(entries[i].iRole);
    e["proto"] = ProtoName(entries[i].iProto);
    list.append(e);
  }
  Json::Value data;
  data["interfaces"] = list;
  response->SetSuccess(data);
}

void Get(KOLV::APIRequest* request, KOLV::APIResponse* response) {
  std::string ifname;
  if (!StringParam(request, response, "ifname", &ifname)) return;
  KOLVNetIFStatus st;
  std::memset(&st, 0, sizeof st);
  if (KOLVNetIFGetStatus(ifname.c_str(), 0, &st) != 0) {
    kolvsys::LogErrno(-errno, "cannot read the status of %s: %m", ifname.c_str());
    response->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return;
  }
  // The stored clone setting and the factory MAC, as the MAC clone module finds them.
  KOLVNetIFClone clone;
  std::memset(&clone, 0, sizeof clone);
  if (KOLVNetIFGetClone(ifname.c_str(), 0, &clone) != 0) {
    kolvsys::LogErrno(-errno, "cannot read the clone setting of %s: %m", ifname.c_str());
    response->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return;
  }
  response->SetSuccess(GetAnswer(st, clone, LastSwitch(ifname), Ipv6Status(ifname)));
}

void Log(KOLV::APIRequest* request, KOLV::APIResponse* response) {
  KOLVLogPos from{0, 0};
  const bool has_cursor = request->HasParam("cursor");
  if (has_cursor) {
    const Json::Value c = request->GetParam("cursor", Json::Value());
    if (!c.isString() || (!c.asString().empty() && !ParseCursor(c.asString(), &from))) {
      response->SetError(KOLV_ERR_BAD_PARAM, Json::Value("cursor"));
      return;
    }
  }
  int limit = kDefaultLogLines;
  if (request->HasParam("limit")) {
    const Json::Value l = request->GetParam("limit", Json::Value());
    if (!l.isInt() || l.asInt() < 0 || l.asInt() > kMaxLogLines) {
      response->SetError(KOLV_ERR_BAD_PARAM, Json::Value("limit"));
      return;
    }
    limit = l.asInt();
  }
  bool host_only = false;
  if (request->HasParam("host_only")) {
    const Json::Value h = request->GetParam("host_only", Json::Value());
    if (!h.isBool()) {
      response->SetError(KOLV_ERR_BAD_PARAM, Json::Value("host_only"));
      return;
    }
    host_only = h.asBool();
  }

  // Lines of other processes are read too and dropped here, so host_only reads the
  // most that a call may give.
  const size_t read_lines = host_only && limit > 0 ? kMaxLogLines : static_cast<size_t>(limit);
  // Not zeroed: the library writes what it hands back, NUL-terminated.
  const std::unique_ptr<char[]> buf(new char[kMaxLogBytes]);
  KOLVLogPos end{0, 0};
  uint32_t flags = 0;
  const int n =
      KOLVLogRead(has_cursor ? &from : nullptr, read_lines, buf.get(), kMaxLogBytes, &end, &flags);
  if (n < 0) {
    kolvsys::LogErrno(-errno, "cannot read the system log: %m");
    response->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return;
  }
  std::vector<std::string> lines;
  for (const char* p = buf.get(); *p;) {
    const char* nl = std::strchr(p, '\n');
    const size_t len = nl ? static_cast<size_t>(nl - p) : std::strlen(p);
    std::string line(p, len);
    if (!host_only || OwnLine(line)) lines.push_back(std::move(line));
    p += len + (nl ? 1 : 0);
  }
  bool truncated = (flags & KOLV_LOG_TRUNCATED) != 0;
  if (lines.size() > static_cast<size_t>(limit)) {
    lines.erase(lines.begin(), lines.end() - limit);
    truncated = true;
  }
  Json::Value data;
  data["lines"] = Json::Value(Json::arrayValue);
  for (const std::string& line : lines) data["lines"].append(line);
  data["cursor"] =
      end.qwFile ? std::to_string(end.qwFile) + ":" + std::to_string(end.qwOffset) : std::string();
  data["truncated"] = truncated;
  data["gap"] = (flags & KOLV_LOG_GAP) != 0;
  response->SetSuccess(data);
}

}  // namespace netstatus

extern "C" {
const APITableEntry gTable[5] = {
    {"KOLV.Core.Network.Status", 1, "list", netstatus::List},
    {"KOLV.Core.Network.Status", 1, "get", netstatus::Get},
    {"KOLV.Core.Network.Status", 1, "log", netstatus::Log},
    {"KOLV.Core.Network.Status", 1, "neighbours", netstatus::Neighbours},
    {nullptr, 0, nullptr, nullptr},
};

const APITableEntry* GetAPITable(void) { return gTable; }
}
