// SPDX-License-Identifier: Apache-2.0
// A web API module for the host's tests: "Test.Host" v1, one method per behaviour.
#include <dirent.h>
#include <fcntl.h>
#include <kolv_webapi.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

extern char** environ;

namespace {

std::atomic<int> g_in_call{0};
std::atomic<int> g_overlaps{0};
std::atomic<long> g_calls{0};

long long NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Appends `line` to file `path`; a failure goes to stderr (the host's log), where the
// test that misses the line finds it.
void Append(const std::string& path, const std::string& line) {
  FILE* f = std::fopen(path.c_str(), "a");
  bool ok = f && std::fputs(line.c_str(), f) != EOF;
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok)
    std::fprintf(stderr, "test module: cannot append to %s: %s\n", path.c_str(),
                 std::strerror(errno));
}

// Detects a call that runs while another one (or a callback) does.
struct Guard {
  Guard() {
    if (g_in_call.fetch_add(1) != 0) g_overlaps.fetch_add(1);
    g_calls.fetch_add(1);
  }
  ~Guard() { g_in_call.fetch_sub(1); }
};

void Echo(KOLV::APIRequest* req, KOLV::APIResponse* resp) {
  Guard g;
  Json::Value data(Json::objectValue);
  data["value"] = req->GetParam("value", Json::Value());
  data["has_value"] = req->HasParam("value");
  resp->SetSuccess(data);
}

// Reports the error given by the params, then another one (the first must win).
void Fail(KOLV::APIRequest* req, KOLV::APIResponse* resp) {
  Guard g;
  resp->SetError(req->GetParam("code", Json::Value(4300)).asInt(),
                 req->GetParam("detail", Json::Value()));
  resp->SetError(4302, Json::Value("second"));
  resp->SetSuccess(Json::Value("third"));
}

void Nothing(KOLV::APIRequest*, KOLV::APIResponse*) { Guard g; }

void Throw(KOLV::APIRequest*, KOLV::APIResponse*) {
  Guard g;
  throw std::runtime_error("test failure");
}

void RemoteAddr(KOLV::APIRequest*, KOLV::APIResponse* resp) {
  Guard g;
  const char* addr = getenv("REMOTE_ADDR");
  resp->SetSuccess(addr ? Json::Value(addr) : Json::Value());
}

// Spins a little so that a call running in parallel would be seen.
void Busy(KOLV::APIRequest* req, KOLV::APIResponse* resp) {
  Guard g;
  const long long until = NowNs() + 200000;  // 0.2 ms
  while (NowNs() < until) {
  }
  Json::Value data(Json::objectValue);
  data["n"] = req->GetParam("n", Json::Value());
  resp->SetSuccess(data);
}

void Stats(KOLV::APIRequest*, KOLV::APIResponse* resp) {
  Json::Value data(Json::objectValue);
  data["overlaps"] = g_overlaps.load();
  data["calls"] = static_cast<Json::Int64>(g_calls.load());
  resp->SetSuccess(data);
}

// Registers a callback that appends "<sequence> callback <ns>" to the file named by
// params.file, reports twice (logged only), and holds a guard while it runs.
struct Deferred {
  KOLV::APIResponse* resp;
  std::string file;
  long seq;
};
std::atomic<long> g_seq{0};

void DeferredCallback(void* arg) {
  Guard g;
  auto* d = static_cast<Deferred*>(arg);
  if (!d->file.empty())
    Append(d->file, std::to_string(d->seq) + " callback " + std::to_string(NowNs()) + "\n");
  d->resp->SetError(4300, Json::Value("from the callback"));
  d->resp->SetSuccess(Json::Value("from the callback"));
  delete d;
}

void Deferred_(KOLV::APIRequest* req, KOLV::APIResponse* resp) {
  Guard g;
  auto* d = new Deferred{resp, req->GetParam("file", Json::Value("")).asString(), ++g_seq};
  resp->SetCallbackFunc(DeferredCallback, d);
  Json::Value data(Json::objectValue);
  data["seq"] = static_cast<Json::Int64>(d->seq);
  data["pad"] = std::string(req->GetParam("pad", Json::Value(0)).asUInt(), 'x');
  resp->SetSuccess(data);
}

// Lists the open descriptors that a started program would inherit (no FD_CLOEXEC),
// besides standard input, output and error.
void InheritedFds(KOLV::APIRequest*, KOLV::APIResponse* resp) {
  Guard g;
  Json::Value list(Json::arrayValue);
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = atoi(e->d_name);
      if (fd <= 2 || fd == own) continue;
      const int flags = fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) {
        char target[256] = "";
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        list.append(std::to_string(fd) + " " + (n > 0 ? std::string(target, n) : ""));
      }
    }
    closedir(d);
  }
  resp->SetSuccess(list);
}

// Starts a program and waits for it, as modules do; tells what the programs that a
// module starts inherit: the ignored signals of the host and the blocked ones of the
// calling thread (/proc status masks, hexadecimal).
void Child(KOLV::APIRequest*, KOLV::APIResponse* resp) {
  Guard g;
  Json::Value data(Json::objectValue);
  pid_t pid = -1;
  char sh[] = "/bin/sh", c[] = "-c", script[] = "exit 7";
  char* argv[] = {sh, c, script, nullptr};
  int status = 0;
  if (const int rc = posix_spawn(&pid, sh, nullptr, nullptr, argv, environ); rc != 0) {
    data["exit"] = std::string("posix_spawn: ") + std::strerror(rc);
  } else {
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r != pid)
      data["exit"] = std::string("waitpid: ") + std::strerror(errno);
    else
      data["exit"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  for (const char* key : {"SigIgn", "SigBlk"}) {
    std::ifstream in(std::strcmp(key, "SigIgn") == 0 ? "/proc/self/status"
                                                     : "/proc/thread-self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.compare(0, std::strlen(key) + 1, std::string(key) + ":") == 0)
        data[key] = line.substr(line.find_first_not_of(" \t", std::strlen(key) + 1));
  }
  resp->SetSuccess(data);
}

// Appends "called <tag>" to params.file (when given), then holds the dispatcher for
// params.ms milliseconds, as a module's DHCP probe does.
void Sleep(KOLV::APIRequest* req, KOLV::APIResponse* resp) {
  Guard g;
  const std::string file = req->GetParam("file", Json::Value("")).asString();
  if (!file.empty())
    Append(file, "called " + req->GetParam("tag", Json::Value("")).asString() + "\n");
  const int ms = req->GetParam("ms", Json::Value(0)).asInt();
  if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
  Json::Value data(Json::objectValue);
  data["tag"] = req->GetParam("tag", Json::Value(""));
  resp->SetSuccess(data);
}

const char kApi[] = "Test.Host";

const APITableEntry kTable[] = {
    {kApi, 1, "echo", Echo},
    {kApi, 1, "fail", Fail},
    {kApi, 1, "nothing", Nothing},
    {kApi, 1, "throw", Throw},
    {kApi, 1, "remoteAddr", RemoteAddr},
    {kApi, 1, "busy", Busy},
    {kApi, 1, "stats", Stats},
    {kApi, 1, "deferred", Deferred_},
    {kApi, 1, "inheritedFds", InheritedFds},
    {kApi, 1, "child", Child},
    {kApi, 1, "sleep", Sleep},
    {kApi, 2, "echo", Echo},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const APITableEntry* GetAPITable() {
  return kTable;
}
