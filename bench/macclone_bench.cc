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
#include <netinet/in.h>
#include <netinet/tcp.h>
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

#include "kv_fixture.h"
#include "module_bench.h"
#include "sandbox.h"

namespace {

using kolvbench::g_bench;

constexpr const char kApi[] = "KOLV.Core.Network.MACClone";
constexpr const char kPeer[] = "127.0.0.1";  // the peer of every call, in the ARP table
constexpr const char kPeerMac[] = "02:00:5e:00:00:02";
constexpr const char kConf[] = "/etc/kolvinfo.conf";

bool g_conns = false;  // --conns: the many-connection cases

// kolv-webapid with the module alone.
kolvbench::Host g_host({{"libwebapi-MacClone.so", KOLV_MACCLONE_MODULE}},
                       {"--max-connections", "1024", "--max-connections-per-ip", "256",
                        // Every call of the many-connection cases waits its turn
                        // instead of being answered busy.
                        "--max-queue", "1024", "--max-queue-per-ip", "256"});

std::string Body(const char* method) {
  std::string body =
      std::string(R"({"api":")") + kApi + R"(","version":1,"method":")" + method + "\"";
  if (std::strcmp(method, "get") == 0) body += R"(,"params":{"ifname":"eth0"})";
  return body + "}";
}

// The fixtures, inside the sandbox: "" or why not.
std::string Setup() {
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
  return kolvbench::LoadModules({KOLV_MACCLONE_MODULE});
}

bool PutConf(benchmark::State& state, int keys) {
  if (!kolvbench::Ready(state)) return false;
  kolvtest::PutFile(kConf, kolvbench::KvFixture(keys));
  // Unchanged for longer than the store's cache distrusts a file: the steady state of
  // an appliance, whose configuration changes seldom.
  usleep(200 * 1000);
  return true;
}

// ---- in-process ----

void BM_ModuleCall(benchmark::State& state, const char* method, int keys) {
  if (!PutConf(state, keys)) return;
  kolvbench::TimeCalls(state, Body(method), kPeer);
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
  const int rc = kolvbench::SpawnPiped(argv, false, &pid, &fd);
  if (rc != 0) return std::string("cannot start the arp: ") + std::strerror(rc);
  *out = kolvbench::ReadToEnd(fd);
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
  usleep(static_cast<useconds_t>(g_bench.http_seconds) * 1000000);
  const long after = answers;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  a.join();
  b.join();
  if (failed) return -1;
  if (after == before) {
    *error = "no answer in " + std::to_string(g_bench.http_seconds) + " s: the host stalls";
    return -1;
  }
  return static_cast<double>(after - before) / s;
}

// The HTTP request of `path` to g_host: a POST of `method`'s call, or a GET.
std::string Request(const char* path, const char* method) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(g_host.port()) + "\r\n";
  if (!method) return "GET " + std::string(path) + " HTTP/1.1\r\n" + host + "\r\n";
  const std::string body = Body(method);
  return "POST " + std::string(path) + " HTTP/1.1\r\n" + host +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void BM_HttpConns(benchmark::State& state, const char* path, const char* method, int connections) {
  if (!PutConf(state, 10)) return;
  // The port is known once the host has started.
  kolvbench::TimeRate(state, g_host, [&](std::string* error) {
    return ManyConnections(Request(path, method), connections, 16, error);
  });
}

void BM_Http(benchmark::State& state, const char* path, const char* method, int keys,
             int connections) {
  if (!PutConf(state, keys)) return;
  kolvbench::TimeRate(state, g_host, [&](std::string* error) {
    return kolvbench::Wrk(g_host, path, method ? Body(method) : "", error, connections);
  });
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

// The cases that the flags ask for.
void RegisterCases() {
  if (!g_bench.wrk.empty()) RegisterHttp();
  if (g_conns) RegisterConns();
}

}  // namespace

int main(int argc, char** argv) {
  return kolvbench::BenchMain(argc, argv, "macclone_bench", &g_host, Setup, RegisterCases,
                              {{"--conns", &g_conns}});
}
