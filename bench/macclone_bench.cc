// SPDX-License-Identifier: Apache-2.0
// Module calls against the real module and libkolvsys on fixture files, inside a
// private sandbox (/etc/kolvinfo.conf of 10 or 2,000 keys; busybox itself at
// /sbin/arp, as on an appliance; an ARP entry for 127.0.0.1 on a veth of its own):
// - in-process through the host's dispatch (Invoke), and a bare spawn of the arp, back
//   to back and with each answer handed to another thread;
// - with --wrk=PATH, over HTTP against kolv-webapid on loopback, wrk keep-alive, each
//   case run for --http_seconds (default 3); the time shown is 1 / requests per second;
// - with --conns, the same over 16 and 512 keep-alive connections from 16 loopback
//   addresses, with a client of its own (wrk cannot choose its source addresses).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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
bool g_conns = false;  // --conns: the many-connection cases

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
    std::vector<std::string> args = {KOLV_WEBAPID, "--modules", dir_, "--www", KOLV_WEB_DIR,
                                     "--port", "0", "--no-auth", "--max-connections", "1024",
                                     "--max-connections-per-ip", "256",
                                     // Every call of the many-connection cases waits
                                     // its turn instead of being answered busy.
                                     "--max-queue", "1024", "--max-queue-per-ip", "256"};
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
double Wrk(const std::string& path, const std::string& body, std::string* error,
           int connections = 8) {
  std::vector<std::string> args = {g_wrk, connections > 1 ? "-t2" : "-t1",
                                   "-c" + std::to_string(connections),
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

// Requests per second over `connections` keep-alive connections from `addresses`
// loopback addresses (127.0.0.1 up), each sending its next request once the answer
// to the last has come, on two threads; -1 with `error` set when an answer is not a
// 200 or a connection fails. wrk cannot choose its source addresses.
double ManyConnections(const std::string& request, int connections, int addresses,
                       std::string* error) {
  struct Conn {
    int fd = -1;
    std::string in;
  };
  std::atomic<long> answers{0};
  std::atomic<bool> failed{false}, stop{false};
  std::mutex error_mu;
  auto fail = [&](const std::string& why) {
    std::lock_guard<std::mutex> lock(error_mu);
    if (!failed.exchange(true)) *error = why;
  };
  auto client = [&](int first, int count) {
    std::vector<Conn> conns(static_cast<size_t>(count));
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < count && !failed; ++i) {
      Conn& c = conns[static_cast<size_t>(i)];
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      from.sin_addr.s_addr =
          htonl(INADDR_LOOPBACK + static_cast<uint32_t>((first + i) % addresses));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<uint16_t>(g_host.port()));
      if (c.fd < 0 || bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
          connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        fail(std::string("connect: ") + std::strerror(errno));
        break;
      }
      const int one = 1;
      setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size()))
        fail("send failed");
    }
    epoll_event evs[64];
    char buf[65536];
    while (!stop && !failed) {
      const int n = epoll_wait(ep, evs, 64, 100);
      for (int k = 0; k < n; ++k) {
        Conn& c = conns[evs[k].data.u32];
        const ssize_t got = recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0) {
          fail("a connection closed");
          break;
        }
        c.in.append(buf, static_cast<size_t>(got));
        for (;;) {  // every complete answer in the buffer
          const size_t head = c.in.find("\r\n\r\n");
          if (head == std::string::npos) break;
          const size_t cl = c.in.find("Content-Length: ");
          if (c.in.compare(0, 12, "HTTP/1.1 200") != 0 || cl == std::string::npos || cl > head) {
            fail("not a 200 with a length: " + c.in.substr(0, 200));
            break;
          }
          const size_t whole = head + 4 + std::strtoul(c.in.c_str() + cl + 16, nullptr, 10);
          if (c.in.size() < whole) break;
          c.in.erase(0, whole);
          ++answers;
          if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
              static_cast<ssize_t>(request.size()))
            fail("send failed");
        }
      }
    }
    for (Conn& c : conns)
      if (c.fd >= 0) close(c.fd);
    close(ep);
  };
  std::thread a(client, 0, connections / 2);
  std::thread b(client, connections / 2, connections - connections / 2);
  // Counted once every connection has had its first answer or two.
  usleep(500 * 1000);
  const long before = answers;
  const auto t0 = std::chrono::steady_clock::now();
  usleep(static_cast<useconds_t>(g_http_seconds) * 1000000);
  const long after = answers;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  a.join();
  b.join();
  if (failed) return -1;
  if (after == before) {
    *error = "no answer in " + std::to_string(g_http_seconds) + " s: the host stalls";
    return -1;
  }
  return static_cast<double>(after - before) / s;
}

void BM_HttpConns(benchmark::State& state, const char* path, const char* method, int connections) {
  if (!PutConf(state, 10)) return;
  std::string error = g_host.Start();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string host = "Host: 127.0.0.1:" + std::to_string(g_host.port()) + "\r\n";
  std::string request;
  if (method) {
    const std::string body = Body(method);
    request = "POST " + std::string(path) + " HTTP/1.1\r\n" + host +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n" + body;
  } else {
    request = "GET " + std::string(path) + " HTTP/1.1\r\n" + host + "\r\n";
  }
  for (auto _ : state) {
    const double rate = ManyConnections(request, connections, 16, &error);
    if (rate <= 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(1.0 / rate);
    state.SetLabel(std::to_string(static_cast<long>(rate)) + " req/s");
  }
}

void BM_Http(benchmark::State& state, const char* path, const char* method, int keys,
             int connections) {
  if (!PutConf(state, keys)) return;
  std::string error = g_host.Start();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const double rate = Wrk(path, method ? Body(method) : "", &error, connections);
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
    int connections;
  };
  static const Case kCases[] = {
      {"BM_Http/get_10keys", "/webapi/entry", "get", 10, 8},
      {"BM_Http/get_2000keys", "/webapi/entry", "get", 2000, 8},
      {"BM_Http/getRemoteMACAddress", "/webapi/entry", "getRemoteMACAddress", 10, 8},
      {"BM_Http/getRemoteMACAddress_1conn", "/webapi/entry", "getRemoteMACAddress", 10, 1},
      {"BM_Http/static", "/app.js", nullptr, 10, 8},
  };
  for (const Case& c : kCases)
    benchmark::RegisterBenchmark(c.name, BM_Http, c.path, c.method, c.keys, c.connections)
        ->Iterations(1)
        ->UseManualTime();
}

// Over many keep-alive connections from 16 addresses, with the bench's own client.
void RegisterConns() {
  struct Case {
    const char* name;
    const char* path;
    const char* method;
    int connections;
  };
  static const Case kCases[] = {
      {"BM_HttpConns/static_16", "/app.js", nullptr, 16},
      {"BM_HttpConns/static_512", "/app.js", nullptr, 512},
      {"BM_HttpConns/get_16", "/webapi/entry", "get", 16},
      {"BM_HttpConns/get_512", "/webapi/entry", "get", 512},
  };
  for (const Case& c : kCases)
    benchmark::RegisterBenchmark(c.name, BM_HttpConns, c.path, c.method, c.connections)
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
    else if (std::strcmp(argv[i], "--conns") == 0)
      g_conns = true;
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
  if (g_conns) RegisterConns();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_host.Stop();
  return kolvtest::LeaveSandbox();  // nothing may be left running
}
