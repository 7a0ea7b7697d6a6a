// SPDX-License-Identifier: Apache-2.0
// The host's dispatch path: envelope parsing, one call through the request/response
// objects, a whole keep-alive HTTP round trip to an in-process server, and one login's
// password check at the yescrypt costs a host picks (its memory is the cost's, a
// counter; peak_rss_kib is the process's peak after it, which the largest cost sets).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "accounts.h"
#include "dispatch.h"
#include "envelope.h"
#include "http_server.h"
#include "log.h"
#include "module_loader.h"
#include "static_files.h"

namespace {

using namespace kolvhost;

const std::string kBody =
    R"({"api":"Test.Host","version":1,"method":"echo","params":{"value":{"ifname":"eth0","enabled":true,"mac":"02aabbccddee"}}})";

void Echo(KOLV::APIRequest* req, KOLV::APIResponse* resp) {
  Json::Value data(Json::objectValue);
  data["value"] = req->GetParam("value", Json::Value());
  resp->SetSuccess(data);
}

void BM_ParseEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    Envelope env;
    std::string message;
    benchmark::DoNotOptimize(ParseEnvelope(kBody, &env, &message));
  }
}
BENCHMARK(BM_ParseEnvelope);

void BM_ParseAndInvoke(benchmark::State& state) {
  for (auto _ : state) {
    Envelope env;
    std::string message;
    ParseEnvelope(kBody, &env, &message);
    Answer a = Invoke(Echo, env, "127.0.0.1");
    benchmark::DoNotOptimize(a.body);
  }
}
BENCHMARK(BM_ParseAndInvoke);

void BM_HttpRoundTrip(benchmark::State& state) {
  LogSetup(LogSink::kStderr, "bench", LOG_WARNING);
  ModuleSet modules;
  std::string error;
  if (modules.LoadFile(std::string(KOLV_TEST_MODULE_DIR) + "/libwebapi-Test.so", &error) != 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  StaticFiles www;
  ServerOptions opts;
  opts.port = 0;
  HttpServer server(modules, www, opts);
  if (server.Start(&error) != 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string url = server.url();
  const unsigned port = static_cast<unsigned>(std::stoul(url.substr(url.rfind(':') + 1)));
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    state.SkipWithError("connect");
    return;
  }
  const std::string request =
      "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody.size()) +
      "\r\n\r\n" + kBody;
  char buf[4096];
  for (auto _ : state) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      state.SkipWithError("send");
      break;
    }
    // The answer is small and comes in one piece: read until its body ends.
    std::string got;
    while (got.size() < 4 || got.compare(got.size() - 2, 2, "}}") != 0) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, n);
    }
    benchmark::DoNotOptimize(got);
  }
  close(fd);
  server.Stop();
}
BENCHMARK(BM_HttpRoundTrip)->UseRealTime();

}  // namespace

// One login's check: a yescrypt hash of the password at the stored hash's cost.
void BM_LoginCheck(benchmark::State& state) {
  const auto cost = static_cast<unsigned>(state.range(0));
  std::string hash, error;
  if (!HashPassword("a password for the benchmark", &hash, &error, cost)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const std::string again = CryptHash("a password for the benchmark", hash);
    if (again != hash) {
      state.SkipWithError("the hash did not verify");
      break;
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["mem_mib"] = static_cast<double>(HashCheckBytes(hash) >> 20);
  state.counters["peak_rss_kib"] = static_cast<double>(ru.ru_maxrss);
}
BENCHMARK(BM_LoginCheck)->Arg(3)->Arg(4)->Arg(5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
