// SPDX-License-Identifier: Apache-2.0
#include "module_bench.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dispatch.h"
#include "envelope.h"
#include "log.h"
#include "sandbox.h"
#include "temp_dir.h"

extern char** environ;

namespace kolvbench {

using namespace kolvhost;

Bench g_bench;

std::string LoadModules(std::initializer_list<const char*> paths) {
  std::string error;
  for (const char* path : paths)
    if (g_bench.modules.LoadFile(path, &error) != 0) return error;
  return "";
}

bool Ready(benchmark::State& state) {
  if (g_bench.setup_error.empty()) return true;
  state.SkipWithError(g_bench.setup_error.c_str());
  return false;
}

void TimeCalls(benchmark::State& state, const std::string& body, const char* peer) {
  Envelope env;
  std::string message;
  APIEntryFunc func = nullptr;
  if (ParseEnvelope(body, &env, &message) != 0 ||
      g_bench.modules.Find(env.api, env.version, env.method, &func) != 0) {
    state.SkipWithError("no such call");
    return;
  }
  for (auto _ : state) {
    Answer a = Invoke(func, env, peer);
    if (a.body.find("\"success\":true") == std::string::npos) {
      state.SkipWithError(a.body.c_str());
      break;
    }
  }
}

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

std::string Host::Start() {
  if (pid_ > 0) return "";
  dir_ = kolvtest::MakeTempDir("kolv-bench");
  if (dir_.empty()) return std::strerror(errno);
  for (const ModuleFile& m : modules_)
    if (symlink(m.path, (dir_ + "/" + m.name).c_str()) != 0) return std::strerror(errno);
  std::vector<std::string> args = {KOLV_WEBAPID, "--modules", dir_, "--www",
                                   KOLV_WEB_DIR, "--port",    "0",  "--no-auth"};
  args.insert(args.end(), options_.begin(), options_.end());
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

void Host::Stop() {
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

double Wrk(const Host& host, const std::string& path, const std::string& body, std::string* error,
           int connections) {
  std::vector<std::string> args = {g_bench.wrk, connections > 1 ? "-t2" : "-t1",
                                   "-c" + std::to_string(connections),
                                   "-d" + std::to_string(g_bench.http_seconds) + "s"};
  if (!body.empty()) {
    const std::string script = host.dir() + "/post.lua";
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
  args.push_back("http://127.0.0.1:" + std::to_string(host.port()) + path);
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

void TimeRate(benchmark::State& state, Host& host,
              const std::function<double(std::string*)>& rate) {
  std::string error = host.Start();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const double r = rate(&error);
    if (r <= 0) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(1.0 / r);
    state.SetLabel(std::to_string(static_cast<long>(r)) + " req/s");
  }
}

int BenchMain(int argc, char** argv, const char* name, Host* host, std::string (*setup)(),
              void (*register_cases)(), std::initializer_list<Switch> switches) {
  // Own flags first; the library refuses flags it does not know.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    bool own = false;
    for (const Switch& s : switches)
      if (std::strcmp(argv[i], s.flag) == 0) own = *s.on = true;
    if (own) continue;
    if (std::strncmp(argv[i], "--wrk=", 6) == 0)
      g_bench.wrk = argv[i] + 6;
    else if (std::strncmp(argv[i], "--http_seconds=", 15) == 0)
      g_bench.http_seconds = std::atoi(argv[i] + 15);
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 2;
  if (!g_bench.wrk.empty() && g_bench.wrk.find('/') == std::string::npos) {
    std::fprintf(stderr, "%s: --wrk=%s: the path of wrk, not a name to look up\n", name,
                 g_bench.wrk.c_str());
    return 2;
  }
  LogSetup(LogSink::kStderr, name, LOG_WARNING);
  const std::string why = kolvtest::EnterSandbox();
  g_bench.setup_error = why.empty() ? setup() : "sandbox not available: " + why;
  if (!g_bench.setup_error.empty()) {
    std::fprintf(stderr, "%s: %s; nothing run\n", name, g_bench.setup_error.c_str());
    return 77;
  }
  register_cases();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  host->Stop();
  return kolvtest::LeaveSandbox();  // nothing may be left running
}

}  // namespace kolvbench
