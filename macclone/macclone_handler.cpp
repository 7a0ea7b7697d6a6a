// SPDX-License-Identifier: Apache-2.0
#include "macclone_handler.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

extern char** environ;

namespace {

// The source file's base name, for log lines.
#if defined(__FILE_NAME__)
constexpr const char* kFile = __FILE_NAME__;
#else
constexpr const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}
constexpr const char* kFile = BaseName(__FILE__);
#endif

constexpr const char kApiName[] = "KOLV.Core.Network.MACClone";
constexpr const char kConfFile[] = "/etc/kolvinfo.conf";
constexpr const char kArpPath[] = "/sbin/arp";
constexpr const char kIfconfigPath[] = "/sbin/ifconfig";
constexpr const char kMacFilePrefix[] = "/proc/sys/kernel/kolv_mac_address";

// Size of the clone key and value buffers: keys have at most 19 characters.
constexpr size_t kKeySize = 20;

void MakeCloneKey(char (&key)[kKeySize], const std::string& ifname) {
  std::memset(key, 0, sizeof key);
  std::snprintf(key, sizeof key, "macclone_%s", ifname.c_str());
}

// Reads the clone key of `ifname` into `value` (zero-filled by the caller) and logs a
// failed read; the result is the read's.
int ReadCloneKey(const std::string& ifname, char (&value)[kKeySize]) {
  char key[kKeySize];
  MakeCloneKey(key, ifname);
  int rc = ORVACFileGetKeyValue(kConfFile, key, value, sizeof value, 0);
  if (rc < 0)
    syslog(LOG_ERR, "%s:%d Failed to get the clone status of mac (%s)", kFile, __LINE__,
           ifname.c_str());
  return rc;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

const char* YesNo(bool b) { return b ? "yes" : "no"; }

// Collects the 12 MAC digits that follow the first "at" of an `arp -nD` line into
// `digits` (13 bytes, zero-filled by the caller). Colons are passed over.
int GetMACFromArpLine(const char* line, char* digits) {
  const char* p = std::strstr(line, "at");
  if (p) {
    p += 2;
    while (*p && !IsHexDigit(*p)) ++p;
  }
  if (!p || !*p) {
    syslog(LOG_ERR, "%s:%d Uncovered `arp -nD <IP>` format", kFile, __LINE__);
    return -1;
  }
  int count = 0;
  for (;; ++p) {
    if (IsHexDigit(*p)) {
      digits[count++] = *p;
      if (count == 12) return 0;
    } else if (*p == ':') {
      continue;
    } else if (*p == '\0') {
      syslog(LOG_ERR, "%s:%d Mac length is not enough", kFile, __LINE__);
      return -1;
    } else {
      syslog(LOG_ERR, "%s:%d Wrong mac format, %c", kFile, __LINE__, *p);
      return -1;
    }
  }
}

// A child process whose standard output is read through a stream.
struct Command {
  FILE* stream = nullptr;
  pid_t pid = -1;
};

// Moves a descriptor above the standard ones, so that dup2 onto 1 always takes effect.
int AboveStdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

// Starts `argv` without a shell, its standard output connected to cmd->stream.
int OpenCommand(char* const argv[], Command* cmd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  fds[0] = AboveStdio(fds[0]);
  fds[1] = AboveStdio(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  int rc = posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  FILE* stream = fdopen(fds[0], "r");
  if (!stream) {
    close(fds[0]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  cmd->stream = stream;
  cmd->pid = pid;
  return 0;
}

// Closes the stream and waits for the command to end: 0, or -1 when either fails.
int CloseCommand(Command* cmd) {
  int rc = std::fclose(cmd->stream) == 0 ? 0 : -1;
  cmd->stream = nullptr;
  int status;
  pid_t waited;
  do {
    waited = waitpid(cmd->pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != cmd->pid) rc = -1;
  cmd->pid = -1;
  return rc;
}

}  // namespace

// ---- Table and entry functions ----

extern "C" {
const APITableEntry gTable[4] = {
    {kApiName, 1, "get", ::Get},
    {kApiName, 1, "set", ::Set},
    {kApiName, 1, "getRemoteMACAddress", ::GetRemoteMACAddress},
    {nullptr, 0, nullptr, nullptr},
};

const APITableEntry* GetAPITable(void) { return gTable; }
}

void Get(KOLV::APIRequest* request, KOLV::APIResponse* response) {
  MACCloneHandler handler(request, response);
  handler.Get();
}

void Set(KOLV::APIRequest* request, KOLV::APIResponse* response) {
  // The handler outlives this call only when the deferred switch holds it; the callback
  // then destroys it. Also on an exception a registered handler stays for the callback.
  struct Owner {
    MACCloneHandler* handler;
    ~Owner() {
      if (!handler->CallbackRegistered()) delete handler;
    }
  } owner{new MACCloneHandler(request, response)};
  owner.handler->Set();
}

void GetRemoteMACAddress(KOLV::APIRequest* request, KOLV::APIResponse* response) {
  MACCloneHandler handler(request, response);
  handler.GetRemoteMACAddress();
}

// ---- Handler ----

MACCloneHandler::MACCloneHandler(KOLV::APIRequest* pRequest, KOLV::APIResponse* pResponse)
    : _pRequest(pRequest),
      _pResponse(pResponse),
      _jsData(),
      _strIfname(),
      _strMAC(),
      _strMACOld(),
      _strMACOrig(),
      _blEnabledMACClone(false),
      _blEnabledMACCloneOld(false),
      _blCallbackRegistered(false) {}

// Members go in reverse order of declaration: _strMACOrig, _strMACOld, _strMAC,
// _strIfname, then _jsData.
MACCloneHandler::~MACCloneHandler() = default;

bool MACCloneHandler::IsVlanIfname() { return _strIfname.find('.') != std::string::npos; }

const std::string& MACCloneHandler::TargetMAC() const {
  return _blEnabledMACClone ? _strMAC : _strMACOrig;
}

// ---- get ----

int MACCloneHandler::GetData() {
  char value[kKeySize];
  std::memset(value, 0, sizeof value);

  if (!_pRequest->HasParam("ifname") || !_pRequest->GetParam("ifname", Json::Value()).isString()) {
    _pResponse->SetError(KOLV_ERR_BAD_PARAM, Json::Value("ifname"));
    return -1;
  }
  _strIfname = _pRequest->GetParam("ifname", Json::Value()).asString();

  if (IsVlanIfname()) {
    syslog(LOG_ERR, "%s:%d Mac clone has not support Vlan yet.", kFile, __LINE__);
    _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return -1;
  }

  int rc = ReadCloneKey(_strIfname, value);
  if (rc < 0) {
    _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return rc;
  }
  _blEnabledMACClone = value[0] != '\0';
  _strMAC = value;

  _jsData["ifname"] = _strIfname;
  _jsData["mac"] = _strMAC;
  _jsData["enabled"] = _blEnabledMACClone;
  return 0;
}

int MACCloneHandler::Get() {
  if (GetData() < 0) return -1;
  _pResponse->SetSuccess(_jsData);
  return 0;
}

// ---- getRemoteMACAddress ----

int MACCloneHandler::GetRemoteMACAddress() {
  char line[100];
  char digits[13];
  std::memset(line, 0, sizeof line);
  std::memset(digits, 0, sizeof digits);

  const char* addr = std::getenv("REMOTE_ADDR");
  if (!addr) {
    syslog(LOG_ERR, "%s:%d get environment variable %s failed", kFile, __LINE__, "REMOTE_ADDR");
    _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return -1;
  }
  const std::string cmdline = std::string(kArpPath) + " -nD " + addr;

  // The address is one argument of its own: no shell ever sees it.
  std::string argv0(kArpPath), option("-nD"), address(addr);
  char* const argv[] = {&argv0[0], &option[0], &address[0], nullptr};
  Command cmd;
  if (OpenCommand(argv, &cmd) != 0) {
    syslog(LOG_ERR, "%s:%d popen error", kFile, __LINE__);
    _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return -1;
  }

  int result = -1;
  // Only the first line is read; its outcome shows in the stream's error indicator.
  if (!std::fgets(line, sizeof line, cmd.stream)) line[0] = '\0';
  if (std::ferror(cmd.stream)) {
    syslog(LOG_ERR, "%s:%d read from command %s error", kFile, __LINE__, cmdline.c_str());
  } else if (GetMACFromArpLine(line, digits) != 0) {
    syslog(LOG_ERR, "%s:%d get mac from `arp -nD <IP>` error", kFile, __LINE__);
  } else {
    _jsData["mac"] = digits;
    _pResponse->SetSuccess(_jsData);
    result = 0;
  }
  if (result != 0) _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());

  // The command's own exit status does not count.
  if (CloseCommand(&cmd) == -1) syslog(LOG_ERR, "%s:%d pclose error", kFile, __LINE__);
  return result;
}

// ---- set: validation and current state ----

int MACCloneHandler::CheckData() {
  if (!_pRequest->HasParam("ifname") || !_pRequest->GetParam("ifname", Json::Value()).isString()) {
    _pResponse->SetError(KOLV_ERR_BAD_PARAM, Json::Value("ifname"));
    syslog(LOG_ERR, "%s:%d param %s error", kFile, __LINE__, "ifname");
    return -1;
  }
  _strIfname = _pRequest->GetParam("ifname", Json::Value()).asString();

  if (IsVlanIfname()) {
    syslog(LOG_ERR, "%s:%d Mac clone has not support Vlan yet.", kFile, __LINE__);
    _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return -1;
  }

  if (!_pRequest->HasParam("enabled") || !_pRequest->GetParam("enabled", Json::Value()).isBool()) {
    _pResponse->SetError(KOLV_ERR_BAD_PARAM, Json::Value("enabled"));
    syslog(LOG_ERR, "%s:%d param %s error", kFile, __LINE__, "enabled");
    return -1;
  }
  _blEnabledMACClone = _pRequest->GetParam("enabled", Json::Value()).asBool();
  if (!_blEnabledMACClone) return 0;

  if (!_pRequest->HasParam("mac") || !_pRequest->GetParam("mac", Json::Value()).isString()) {
    _pResponse->SetError(KOLV_ERR_BAD_PARAM, Json::Value());
    syslog(LOG_ERR, "%s:%d param %s is set, but %s is not set or not a string", kFile, __LINE__,
           "enabled", "mac");
    return -1;
  }
  _strMAC = _pRequest->GetParam("mac", Json::Value()).asString();
  return 0;
}

int MACCloneHandler::LoadData() {
  // Room for the prefix and any long long: a number out of int range is still shown.
  char path[64];
  char buf[13];
  char value[kKeySize];
  std::memset(path, 0, sizeof path);
  std::memset(buf, 0, sizeof buf);
  std::memset(value, 0, sizeof value);

  std::memset(&_NetInfo, 0, sizeof _NetInfo);
  if (KOLVNetIFGetInfoEx(_strIfname.c_str(), 0, &_NetInfo) == -1) {
    _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return -1;
  }

  // The file number is the number after the name's first three characters, plus one.
  // A number out of int range names no factory file: it fails as a missing file does.
  const char* digits = _strIfname.c_str() + (_strIfname.size() < 3 ? _strIfname.size() : 3);
  errno = 0;
  long long number = std::strtoll(digits, nullptr, 10);
  const bool parsed = errno != ERANGE;
  if (number < LLONG_MAX) ++number;
  const bool inRange = parsed && number >= INT_MIN && number <= INT_MAX;
  std::snprintf(path, sizeof path, "%s%lld", kMacFilePrefix, number);

  FILE* file = inRange ? std::fopen(path, "r") : nullptr;
  if (!file) {
    syslog(LOG_ERR, "%s:%d open %s error", kFile, __LINE__, path);
    _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return -1;
  }
  // The file stays open until the step ends.
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &std::fclose);

  if (!std::fgets(buf, sizeof buf, file)) buf[0] = '\0';
  _strMACOrig = buf;
  if (_strMACOrig.size() != 12) {
    syslog(LOG_ERR, "%s:%d read %s error", kFile, __LINE__, path);
    _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return -1;
  }

  int rc = ReadCloneKey(_strIfname, value);
  if (rc < 0) {
    if (rc != -1) return rc;
    _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return -1;
  }

  _blEnabledMACCloneOld = false;
  if (value[0] == '\0') return 0;
  _blEnabledMACCloneOld = true;
  _strMACOld = value;
  return 0;
}

// ---- set: primitives ----

int MACCloneHandler::SetMAC() {
  char mac[100];
  std::memset(mac, 0, sizeof mac);
  std::snprintf(mac, sizeof mac, "%s", TargetMAC().c_str());

  int status = ORVACExec(kIfconfigPath, _strIfname.c_str(), "hw", "ether", mac);
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
  syslog(LOG_ERR, "%s:%d Error when set mac by ifconfig", kFile, __LINE__);
  return -1;
}

int MACCloneHandler::WriteConf() {
  const std::string value = _blEnabledMACClone ? _strMAC : std::string();
  char key[kKeySize];
  MakeCloneKey(key, _strIfname);

  if (ORVACFileSetKeyValue(kConfFile, key, value.c_str(), 0) < 0) {
    syslog(LOG_ERR, "%s:%d Failed to set mac clone status to %s", kFile, __LINE__, kConfFile);
    _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return -1;
  }
  return 0;
}

int MACCloneHandler::ConvertMACFormat() {
  const std::string& mac = TargetMAC();
  // c_str() ends in NUL, which is no hex digit: a short text fails at its end.
  const char* text = mac.c_str();
  for (int i = 0; i < 6; ++i) {
    const char hi = text[2 * i];
    if (!IsHexDigit(hi) || !IsHexDigit(text[2 * i + 1])) {
      syslog(LOG_ERR, "%s:%d Invalid mac address %s", kFile, __LINE__, text);
      return -1;
    }
    _NetInfo.abHwAddr[i] = static_cast<uint8_t>(HexValue(hi) * 16 + HexValue(text[2 * i + 1]));
  }
  return 0;
}

int MACCloneHandler::SetNetwork() { return KOLVNetSetCard1(&_NetInfo, 0); }

// ---- set: flow ----

int MACCloneHandler::Set() {
  if (CheckData() < 0 || LoadData() < 0 || (NeedSetMACClone() && ApplyMACClone() < 0)) {
    _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return -1;
  }
  _pResponse->SetSuccess(_jsData);
  return 0;
}

bool MACCloneHandler::NeedSetMACClone() {
  if (_blEnabledMACClone != _blEnabledMACCloneOld) return true;
  return _strMAC != _strMACOld;
}

int MACCloneHandler::ApplyMACClone() {
  syslog(LOG_ERR, "%s:%d _strIfname = %s", kFile, __LINE__, _strIfname.c_str());
  syslog(LOG_ERR, "%s:%d _strMAC = %s", kFile, __LINE__, _strMAC.c_str());
  syslog(LOG_ERR, "%s:%d _strMACOld = %s", kFile, __LINE__, _strMACOld.c_str());
  syslog(LOG_ERR, "%s:%d _strMACOrig = %s", kFile, __LINE__, _strMACOrig.c_str());
  syslog(LOG_ERR, "%s:%d _blEnabledMACClone is %s", kFile, __LINE__, YesNo(_blEnabledMACClone));
  syslog(LOG_ERR, "%s:%d _blEnabledMACCloneOld is %s", kFile, __LINE__,
         YesNo(_blEnabledMACCloneOld));
  syslog(LOG_ERR, "%s:%d _NetInfo.blActive is %s", kFile, __LINE__, YesNo(_NetInfo.blActive != 0));
  syslog(LOG_ERR, "%s:%d _NetInfo.blManual is %s", kFile, __LINE__, YesNo(_NetInfo.blManual != 0));

  int rc;
  if (_NetInfo.blActive != 0 && _NetInfo.blManual == 0) {
    // Deferred: only prepare; the callback switches after the answer has gone out.
    rc = ConvertMACFormat();
    if (rc == 0) {
      syslog(LOG_ERR, "%s:%d %x:%x:%x:%x:%x:%x", kFile, __LINE__, _NetInfo.abHwAddr[0],
             _NetInfo.abHwAddr[1], _NetInfo.abHwAddr[2], _NetInfo.abHwAddr[3], _NetInfo.abHwAddr[4],
             _NetInfo.abHwAddr[5]);
      if (KOLVIGetDHCPTestNetInfo(&_NetInfo) == -1) rc = -1;
    }
    if (rc == 0) {
      _pResponse->SetCallbackFunc(&MACCloneHandler::Callback, this);
      _blCallbackRegistered = true;
    }
  } else {
    rc = SetMAC();
    if (rc == 0) rc = WriteConf();
  }
  if (rc < 0) {
    _pResponse->SetError(KOLV_ERR_OPERATION_FAILED, Json::Value());
    return -1;
  }

  _jsData["redirect"] = true;
  _jsData["secure"] = false;
  _jsData["port"] = "";
  _jsData["auth_key"] = "";
  _jsData["ip_list"] = Json::Value(Json::arrayValue);
  return 0;
}

void MACCloneHandler::Callback(void* arg) {
  // The handler of a deferred set ends with its callback, on every path.
  std::unique_ptr<MACCloneHandler> handler(static_cast<MACCloneHandler*>(arg));
  NetServiceOptions options;
  std::memset(&options, 0, sizeof options);

  ORVAServiceStopBeforeIPChange();
  if (handler->SetMAC() < 0) {
    syslog(LOG_ERR, "%s:%d Set mac address error in callback function", kFile, __LINE__);
    return;
  }
  if (handler->WriteConf() < 0) {
    syslog(LOG_ERR, "%s:%d Write key to kolvinfo.conf error in callback function", kFile, __LINE__);
    return;
  }
  if (handler->SetNetwork() < 0) {
    syslog(LOG_ERR, "%s:%d Set network error in callback function", kFile, __LINE__);
    return;
  }
  options.dwFlags |= 1;
  ORVANetService(KOLV_NETSERVICE_ALL, KOLV_NETSERVICE_RESTART, &options);
}
