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
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kv_fixture.h"
#include "module_bench.h"
#include "sandbox.h"

namespace {

constexpr const char kPeer[] = "127.0.0.1";
constexpr const char kSmallLog[] = "/var/log/small/messages";
constexpr const char kLargeLog[] = "/var/log/large/messages";

// kolv-webapid with both modules.
kolvbench::Host g_host({{"libwebapi-MacClone.so", KOLV_MACCLONE_MODULE},
                        {"libwebapi-NetworkStatus.so", KOLV_NETSTATUS_MODULE}},
                       {"--max-connections", "256", "--max-connections-per-ip", "256"});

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

// The fixtures, inside the sandbox: "" or why not.
std::string Setup() {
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
  std::string error = kolvbench::LoadModules({KOLV_MACCLONE_MODULE, KOLV_NETSTATUS_MODULE});
  if (!error.empty()) return error;
  PutNetConf(kSmallLog);
  return "";
}

// ---- in-process ----

void BM_Module(benchmark::State& state, Call call, const char* log) {
  if (!kolvbench::Ready(state)) return;
  PutNetConf(log);
  kolvbench::TimeCalls(state, Body(call), kPeer);
}
BENCHMARK_CAPTURE(BM_Module, clone_get, kCloneGet, kSmallLog);
BENCHMARK_CAPTURE(BM_Module, status_get, kStatusGet, kSmallLog);
BENCHMARK_CAPTURE(BM_Module, log_10k, kStatusLog, kSmallLog);
BENCHMARK_CAPTURE(BM_Module, log_256k, kStatusLog, kLargeLog);

// ---- over HTTP ----

void BM_Http(benchmark::State& state, Call call) {
  if (!kolvbench::Ready(state)) return;
  PutNetConf(kSmallLog);
  kolvbench::TimeRate(state, g_host, [&](std::string* error) {
    return kolvbench::Wrk(g_host, "/webapi/entry", Body(call), error);
  });
}

void RegisterHttp() {
  benchmark::RegisterBenchmark("BM_Http/clone_get", BM_Http, kCloneGet)
      ->Iterations(1)
      ->UseManualTime();
  benchmark::RegisterBenchmark("BM_Http/status_get", BM_Http, kStatusGet)
      ->Iterations(1)
      ->UseManualTime();
}

// The cases that the flags ask for.
void RegisterCases() {
  if (!kolvbench::g_bench.wrk.empty()) RegisterHttp();
}

}  // namespace

int main(int argc, char** argv) {
  return kolvbench::BenchMain(argc, argv, "status_bench", &g_host, Setup, RegisterCases);
}
