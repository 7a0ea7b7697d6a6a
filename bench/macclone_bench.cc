// SPDX-License-Identifier: Apache-2.0
// Module calls against the real module and libkolvsys on fixture files, inside a
// private sandbox (/etc/kolvinfo.conf of 10 or 2,000 keys; busybox itself at
// /sbin/arp, as on an appliance; an ARP entry for 127.0.0.1 on a veth of its own):
// - in-process through the host's dispatch (Invoke), and a bare spawn of the arp, back
//   to back and with each answer handed to another thread;
// - with --wrk=PATH, over HTTP against kolv-webapid on loopback, wrk keep-alive, each
//   case run for --http_seconds (default 3); the time shown is 1 / requests per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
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

constexpr const char kApi[] = "KOLV.Core.Network.MACClone";
constexpr const char kPeer[] = "127.0.0.1";  // the peer of every call, in the ARP table
constexpr const char kPeerMac[] = "02:00:5e:00:00:02";
constexpr const char kConf[] = "/etc/kolvinfo.conf";

std::string g_setup_error;  // why the sandbox or its fixtures are missing
ModuleSet g_modules;
std::string g_wrk;
int g_http_seconds = 3;

std::string Body(const char* method) {
  std::string body =
      std::string(R"({"api":")") + kApi + R"(","version":1,"method":")" + method + "\"";
  if (std::strcmp(method, "get") == 0) body += R"(,"params":{"ifname":"eth0"})";
  return body + "}";
}

std::string Setup() {
  std::string why = kolvtest::EnterSandbox();
  if (!why.empty()) return "sandbox not available: " + why;
  try {
    kolvtest::PutFile("/sbin/arp", "", 0755);
  } catch (const std::exception& e) {
    return e.what();
  }
  const char* busybox = access("/bin/busybox", X_OK) == 0 ? "/bin/busybox" : "/usr/bin/busybox";
  if (mount(busybox, "/sbin/arp", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind busybox on /sbin/arp: ") + std::strerror(errno);
  const std::string net =
      std::string("ip link set lo up && ip link add kb0 type veth peer name kb1 && ") +
      "ip link set kb0 up && ip neigh add " + kPeer + " lladdr " + kPeerMac +
      " dev kb0 nud permanent";
  if (kolvtest::Sh(net) != 0) return "cannot make the ARP entry: " + net;
  std::string error;
  if (g_modules.LoadFile(KOLV_MACCLONE_MODULE, &error) != 0) return error;
  return "";
}

// Starts argv[0] (no shell, no search path) with its stdout, and with `and_stderr` its
// stderr too, into a pipe, as the module runs the arp: 0 with *pid and *out, the
// pipe's reading end; else an errno value.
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

// Reads `fd` to its end and closes it.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// The argv of posix_spawn over `args`, which must outlive it.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  return argv;
}

bool PutConf(benchmark::State& state, int keys) {
  if (!g_setup_error.empty()) {
    state.SkipWithError(g_setup_error.c_str());
    return false;
  }
  kolvtest::PutFile(kConf, kolvbench::KvFixture(keys));
  // Unchanged for longer than the store's cache distrusts a file: the steady state of
  // an appliance, whose configuration changes seldom.
  usleep(200 * 1000);
  return true;
}

// ---- in-process ----

void BM_ModuleCall(benchmark::State& state, const char* method, int keys) {
  if (!PutConf(state, keys)) return;
  Envelope env;
  std::string message;
  APIEntryFunc func = nullptr;
  if (ParseEnvelope(Body(method), &env, &message) != 0 ||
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
BENCHMARK_CAPTURE(BM_ModuleCall, get_10keys, "get", 10);
BENCHMARK_CAPTURE(BM_ModuleCall, get_2000keys, "get", 2000);
BENCHMARK_CAPTURE(BM_ModuleCall, getRemoteMACAddress, "getRemoteMACAddress", 10)->UseRealTime();

// Spawns the arp as the module does and reads its answer: "" when it gave one, else
// why not.
std::string SpawnArp(std::string* out) {
  std::string a0 = "/sbin/arp", a1 = "-nD", a2 = kPeer;
  char* const argv[] = {&a0[0], &a1[0], &a2[0], nullptr};
  pid_t pid;
  int fd;
  const int rc = SpawnPiped(argv, false, &pid, &fd);
  if (rc != 0) return std::string("cannot start the arp: ") + std::strerror(rc);
  *out = ReadToEnd(fd);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || out->find(" at ") == std::string::npos)
    return "arp: " + *out;
  return "";
}

// What the module's lookup cannot go below: spawning the arp and reading its answer,
// back to back on one thread.
void BM_BareArpSpawn(benchmark::State& state) {
  if (!PutConf(state, 10)) return;
  for (auto _ : state) {
    std::string out;
    const std::string error = SpawnArp(&out);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}
BENCHMARK(BM_BareArpSpawn)->UseRealTime();

// The same, each answer handed to another thread, as the host's call thread hands it
// to its HTTP thread. That thread then runs between two spawns, and the kernel no
// longer keeps the spawning thread and its children on one CPU, as it does above.
void BM_BareArpSpawnHandedOn(benchmark::State& state) {
  if (!PutConf(state, 10)) return;
  std::mutex mu;
  std::condition_variable cv;
  std::string answer;
  unsigned handed = 0, taken = 0;
  bool stop = false;
  std::thread answering([&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return handed != taken || stop; });
      if (stop) return;
      taken = handed;
      const std::string taken_answer = std::move(answer);
      benchmark::DoNotOptimize(taken_answer.data());
    }
  });
  for (auto _ : state) {
    std::string out;
    const std::string error = SpawnArp(&out);
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      break;
    }
    std::lock_guard<std::mutex> lock(mu);
    answer = std::move(out);
    ++handed;
    cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
    cv.notify_one();
  }
  answering.join();
}
BENCHMARK(BM_BareArpSpawnHandedOn)->UseRealTime();

// ---- over HTTP ----

// kolv-webapid with the module alone, started once and stopped at the end.
class Host {
 public:
  ~Host() { Stop(); }
  // "" when it listens on port(), else why not.
  std::string Start() {
    if (pid_ > 0) return "";
    dir_ = kolvtest::MakeTempDir("kolv-bench");
    if (dir_.empty()) return std::strerror(errno);
    if (symlink(KOLV_MACCLONE_MODULE, (dir_ + "/libwebapi-MacClone.so").c_str()) != 0)
      return std::strerror(errno);
    // Loopback without a login (--no-auth): the API path alone.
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

// Requests per second that wrk reports for `path` (a POST of `body` when not empty),
// or -1 with `error` set.
double Wrk(const std::string& path, const std::string& body, std::string* error) {
  std::vector<std::string> args = {g_wrk, "-t2", "-c8",
                                   "-d" + std::to_string(g_http_seconds) + "s"};
  if (!body.empty()) {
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
    args.push_back("-s");
    args.push_back(script);
  }
  args.push_back("http://127.0.0.1:" + std::to_string(g_host.port()) + path);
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
  // Any failed request (socket errors, non-2xx answers) makes the figure worthless.
  if (status != 0 || at == std::string::npos || out.find("Socket errors") != std::string::npos ||
      out.find("Non-2xx") != std::string::npos) {
    *error = "wrk: " + out;
    return -1;
  }
  return std::atof(out.c_str() + at + std::strlen("Requests/sec:"));
}

void BM_Http(benchmark::State& state, const char* path, const char* method, int keys) {
  if (!PutConf(state, keys)) return;
  std::string error = g_host.Start();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const double rate = Wrk(path, method ? Body(method) : "", &error);
    if (rate <= 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(1.0 / rate);
    state.SetLabel(std::to_string(static_cast<long>(rate)) + " req/s");
  }
}

void RegisterHttp() {
  struct Case {
    const char* name;
    const char* path;
    const char* method;
    int keys;
  };
  static const Case kCases[] = {
      {"BM_Http/get_10keys", "/webapi/entry", "get", 10},
      {"BM_Http/get_2000keys", "/webapi/entry", "get", 2000},
      {"BM_Http/getRemoteMACAddress", "/webapi/entry", "getRemoteMACAddress", 10},
      {"BM_Http/static", "/app.js", nullptr, 10},
  };
  for (const Case& c : kCases)
    benchmark::RegisterBenchmark(c.name, BM_Http, c.path, c.method, c.keys)
        ->Iterations(1)
        ->UseManualTime();
}

}  // namespace

int main(int argc, char** argv) {
  // Own flags first; the library refuses flags it does not know.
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
    std::fprintf(stderr, "macclone_bench: --wrk=%s: the path of wrk, not a name to look up\n",
                 g_wrk.c_str());
    return 2;
  }
  LogSetup(LogSink::kStderr, "macclone_bench", LOG_WARNING);
  g_setup_error = Setup();
  if (!g_setup_error.empty()) {
    std::fprintf(stderr, "macclone_bench: %s; nothing run\n", g_setup_error.c_str());
    return 77;
  }
  if (!g_wrk.empty()) RegisterHttp();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_host.Stop();
  return kolvtest::LeaveSandbox();  // nothing may be left running
}
