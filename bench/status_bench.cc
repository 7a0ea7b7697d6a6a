// SPDX-License-Identifier: Apache-2.0
// The status module against the MAC clone module, both real, with libkolvsys on fixture
// files in a private sandbox: eth0 a veth that is up with an address, a default route
// and a lease record, its factory MAC file and stored clone setting in place, as on an
// appliance; the system log at 10 KB and at 256 KB (lines of about 100 bytes).
// - in-process through the host's dispatch (Invoke): `get` of both modules, and the
//   status module's `log` with `limit` 100 from each log;
// - with --wrk=PATH, over HTTP against kolv-webapid on loopback with both modules, wrk
//   keep-alive, each case run for --http_seconds (default 3); the time shown is
//   1 / requests per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dispatch.h"
#include "envelope.h"
#include "kv_fixture.h"
#include "log.h"
#include "module_loader.h"
#include "sandbox.h"
#include "temp_dir.h"

extern char** environ;

namespace {

using namespace kolvhost;

constexpr const char kPeer[] = "127.0.0.1";
constexpr const char kSmallLog[] = "/var/log/small/messages";
constexpr const char kLargeLog[] = "/var/log/large/messages";

std::string g_setup_error;
ModuleSet g_modules;
std::string g_wrk;
int g_http_seconds = 3;

struct Call {
  const char* api;
  const char* method;
  const char* params;
};
constexpr Call kCloneGet = {"KOLV.Core.Network.MACClone", "get", R"({"ifname":"eth0"})"};
constexpr Call kStatusGet = {"KOLV.Core.Network.Status", "get", R"({"ifname":"eth0"})"};
constexpr Call kStatusLog = {"KOLV.Core.Network.Status", "log", R"({"limit":100})"};

std::string Body(const Call& c) {
  return std::string(R"({"api":")") + c.api + R"(","version":1,"method":")" + c.method +
         R"(","params":)" + c.params + "}";
}

// Syslog lines of about 100 bytes until `bytes`.
std::string LogText(size_t bytes) {
  std::string text;
  char line[160];
  for (unsigned i = 0; text.size() < bytes; ++i) {
    std::snprintf(line, sizeof line,
                  "Dec 26 03:%02u:%02u router daemon.info kolv-webapid[812]: line %06u of "
                  "the bench log, as long as most\n",
                  (i / 60) % 60, i % 60, i);
    text += line;
  }
  return text;
}

// The configuration with `log_file` at `log`, left unchanged for longer than the
// store's cache distrusts a file: the steady state of an appliance.
void PutNetConf(const char* log) {
  kolvtest::PutFile("/etc/kolvnet.conf",
                    std::string("interfaces=\"eth0\"\neth0_role=\"wan\"\neth0_proto=\"dhcp\"\n"
                                "log_file=\"") +
                        log + "\"\n");
  usleep(200 * 1000);
}

std::string Setup() {
  std::string why = kolvtest::EnterSandbox();
  if (!why.empty()) return "sandbox not available: " + why;
  try {
    kolvtest::MakeWritable("/run", true);
    kolvtest::MakeWritable("/var/log", true);
    kolvtest::MakeWritable("/proc/sys/kernel", true);
    if (mkdir("/run/kolvsys", 0755) != 0 || mkdir("/var/log/small", 0755) != 0 ||
        mkdir("/var/log/large", 0755) != 0)
      return std::string("mkdir: ") + std::strerror(errno);
    kolvtest::PutFile("/etc/kolvinfo.conf", kolvbench::KvFixture(10));
    kolvtest::PutFile("/proc/sys/kernel/kolv_mac_address1", "026b6f000010\n");
    kolvtest::PutFile("/run/kolvsys/lease.eth0",
                      "ip=\"10.77.0.150\"\nmask=\"24\"\nrouter=\"10.77.0.1\"\nlease=\"600\"\n"
                      "serverid=\"10.77.0.1\"\nobtained=\"1766400000\"\n");
    kolvtest::PutFile(kSmallLog, LogText(10 * 1024));
    kolvtest::PutFile(kLargeLog, LogText(256 * 1024));
  } catch (const std::exception& e) {
    return e.what();
  }
  const std::string net =
      "ip link set lo up && ip link add eth0 address 02:aa:bb:cc:dd:ee type veth peer name isp0 && "
      "ip link set isp0 up && ip link set eth0 up && ip addr add 10.77.0.150/24 dev eth0 && "
      "ip route add default via 10.77.0.1 dev eth0";
  if (kolvtest::Sh(net) != 0) return "cannot make eth0: " + net;
  std::string error;
  if (g_modules.LoadFile(KOLV_MACCLONE_MODULE, &error) != 0 ||
      g_modules.LoadFile(KOLV_NETSTATUS_MODULE, &error) != 0)
    return error;
  PutNetConf(kSmallLog);
  return "";
}

// ---- in-process ----

void BM_Module(benchmark::State& state, Call call, const char* log) {
  if (!g_setup_error.empty()) {
    state.SkipWithError(g_setup_error.c_str());
    return;
  }
  PutNetConf(log);
  Envelope env;
  std::string message;
  APIEntryFunc func = nullptr;
  if (ParseEnvelope(Body(call), &env, &message) != 0 ||
      g_modules.Find(env.api, env.version, env.method, &func) != 0) {
    state.SkipWithError("no such call");
    return;
  }
  for (auto _ : state) {
    Answer a = Invoke(func, env, kPeer);
    if (a.body.find("\"success\":true") == std::string::npos) {
      state.SkipWithError(a.body.c_str());
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_Module, clone_get, kCloneGet, kSmallLog);
BENCHMARK_CAPTURE(BM_Module, status_get, kStatusGet, kSmallLog);
BENCHMARK_CAPTURE(BM_Module, log_10k, kStatusLog, kSmallLog);
BENCHMARK_CAPTURE(BM_Module, log_256k, kStatusLog, kLargeLog);

// ---- over HTTP ----

// Starts argv[0] with stdout (and with `and_stderr` stderr) into a pipe.
int SpawnPiped(char* const argv[], bool and_stderr, pid_t* pid, int* out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t fa;
  int rc = posix_spawn_file_actions_init(&fa);
  if (rc == 0) {
    rc = posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    if (rc == 0 && and_stderr) rc = posix_spawn_file_actions_adddup2(&fa, fds[1], STDERR_FILENO);
    if (rc == 0) rc = posix_spawn(pid, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return rc;
  }
  *out = fds[0];
  return 0;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return argv;
}

// kolv-webapid with both modules, started once and stopped at the end.
class Host {
 public:
  ~Host() { Stop(); }
  std::string Start() {
    if (pid_ > 0) return "";
    dir_ = kolvtest::MakeTempDir("kolv-bench");
    if (dir_.empty()) return std::strerror(errno);
    if (symlink(KOLV_MACCLONE_MODULE, (dir_ + "/libwebapi-MacClone.so").c_str()) != 0 ||
        symlink(KOLV_NETSTATUS_MODULE, (dir_ + "/libwebapi-NetworkStatus.so").c_str()) != 0)
      return std::strerror(errno);
    std::vector<std::string> args = {KOLV_WEBAPID,
                                     "--modules",
                                     dir_,
                                     "--www",
                                     KOLV_WEB_DIR,
                                     "--port",
                                     "0",
                                     "--no-auth",
                                     "--max-connections",
                                     "256",
                                     "--max-connections-per-ip",
                                     "256"};
    int fd;
    const int rc = SpawnPiped(Argv(args).data(), false, &pid_, &fd);
    if (rc != 0) {
      pid_ = -1;
      return std::string("cannot start kolv-webapid: ") + std::strerror(rc);
    }
    FILE* out = fdopen(fd, "r");
    char line[256] = "";
    const bool got = out && std::fgets(line, sizeof line, out);
    if (out)
      std::fclose(out);
    else
      close(fd);
    const char* colon = got ? std::strrchr(line, ':') : nullptr;
    if (!colon || std::strncmp(line, "listening on http://", 20) != 0)
      return "kolv-webapid did not listen";
    port_ = static_cast<unsigned>(std::atoi(colon + 1));
    return "";
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      kolvtest::RemoveTree(dir_);
      dir_.clear();
    }
  }
  unsigned port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::string dir_;
};
Host g_host;

// Requests per second that wrk reports for a POST of `body`, or -1 with `error` set.
double Wrk(const std::string& body, std::string* error) {
  const std::string script = g_host.dir() + "/post.lua";
  FILE* f = std::fopen(script.c_str(), "w");
  if (!f) {
    *error = "cannot write the wrk script";
    return -1;
  }
  std::fprintf(f,
               "wrk.method = \"POST\"\nwrk.body = [[%s]]\n"
               "wrk.headers[\"Content-Type\"] = \"application/json\"\n",
               body.c_str());
  std::fclose(f);
  std::vector<std::string> args = {
      g_wrk,
      "-t2",
      "-c8",
      "-d" + std::to_string(g_http_seconds) + "s",
      "-s",
      script,
      "http://127.0.0.1:" + std::to_string(g_host.port()) + "/webapi/entry"};
  pid_t pid;
  int fd;
  const int rc = SpawnPiped(Argv(args).data(), true, &pid, &fd);
  if (rc != 0) {
    *error = std::string("cannot run wrk: ") + std::strerror(rc);
    return -1;
  }
  const std::string out = ReadToEnd(fd);
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const size_t at = out.find("Requests/sec:");
  if (status != 0 || at == std::string::npos || out.find("Socket errors") != std::string::npos ||
      out.find("Non-2xx") != std::string::npos) {
    *error = "wrk: " + out;
    return -1;
  }
  return std::atof(out.c_str() + at + std::strlen("Requests/sec:"));
}

void BM_Http(benchmark::State& state, Call call) {
  if (!g_setup_error.empty()) {
    state.SkipWithError(g_setup_error.c_str());
    return;
  }
  PutNetConf(kSmallLog);
  std::string error = g_host.Start();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const double rate = Wrk(Body(call), &error);
    if (rate <= 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(1.0 / rate);
    state.SetLabel(std::to_string(static_cast<long>(rate)) + " req/s");
  }
}

void RegisterHttp() {
  benchmark::RegisterBenchmark("BM_Http/clone_get", BM_Http, kCloneGet)
      ->Iterations(1)
      ->UseManualTime();
  benchmark::RegisterBenchmark("BM_Http/status_get", BM_Http, kStatusGet)
      ->Iterations(1)
      ->UseManualTime();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--wrk=", 6) == 0)
      g_wrk = argv[i] + 6;
    else if (std::strncmp(argv[i], "--http_seconds=", 15) == 0)
      g_http_seconds = std::atoi(argv[i] + 15);
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 2;
  if (!g_wrk.empty() && g_wrk.find('/') == std::string::npos) {
    std::fprintf(stderr, "status_bench: --wrk=%s: the path of wrk, not a name to look up\n",
                 g_wrk.c_str());
    return 2;
  }
  LogSetup(LogSink::kStderr, "status_bench", LOG_WARNING);
  g_setup_error = Setup();
  if (!g_setup_error.empty()) {
    std::fprintf(stderr, "status_bench: %s; nothing run\n", g_setup_error.c_str());
    return 77;
  }
  if (!g_wrk.empty()) RegisterHttp();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_host.Stop();
  return kolvtest::LeaveSandbox();
}
