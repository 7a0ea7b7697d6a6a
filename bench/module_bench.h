// SPDX-License-Identifier: Apache-2.0
// What the benchmarks of module calls share: the program's run in a private sandbox
// with its own flags, calls through the host's dispatch in-process, and kolv-webapid
// on loopback without a login, measured by wrk.
#ifndef KOLV_BENCH_MODULE_BENCH_H_
#define KOLV_BENCH_MODULE_BENCH_H_

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "module_loader.h"

namespace kolvbench {

// The program's state; BenchMain sets it before any case runs.
struct Bench {
  std::string setup_error;      // why the sandbox or its fixtures are missing
  kolvhost::ModuleSet modules;  // the modules loaded in-process
  std::string wrk;              // --wrk=PATH
  int http_seconds = 3;         // --http_seconds=N
};
extern Bench g_bench;

// Loads the modules at `paths` into g_bench.modules: "" or why not.
std::string LoadModules(std::initializer_list<const char*> paths);

// True when the fixtures are there; else skips `state` with the setup's error.
bool Ready(benchmark::State& state);

// Times in-process calls of `body` (an envelope) through the host's dispatch from
// `peer`. A call that does not succeed ends the case with its answer.
void TimeCalls(benchmark::State& state, const std::string& body, const char* peer);

// Starts argv[0] (no shell, no search path) with its stdout, and with `and_stderr` its
// stderr too, into a pipe: 0 with *pid and *out, the pipe's reading end; else an errno
// value.
int SpawnPiped(char* const argv[], bool and_stderr, pid_t* pid, int* out);

// Reads `fd` to its end and closes it.
std::string ReadToEnd(int fd);

// The argv of posix_spawn over `args`, which must outlive it.
std::vector<char*> Argv(std::vector<std::string>& args);

// A built module as the host loads it: its file name in the modules folder, its path.
struct ModuleFile {
  const char* name;
  const char* path;
};

// kolv-webapid on loopback without a login (--no-auth: the API path alone) with
// `modules` and the further `options`, started at its first Start and stopped by Stop
// or at the end.
class Host {
 public:
  Host(std::vector<ModuleFile> modules, std::vector<std::string> options)
      : modules_(std::move(modules)), options_(std::move(options)) {}
  ~Host() { Stop(); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // "" when it listens on port(), else why not.
  std::string Start();
  void Stop();
  unsigned port() const { return port_; }
  // Its modules folder, which also holds the wrk script.
  const std::string& dir() const { return dir_; }

 private:
  std::vector<ModuleFile> modules_;
  std::vector<std::string> options_;
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::string dir_;
};

// Requests per second that wrk (g_bench.wrk) reports for `path` on `host` (a POST of
// `body` when not empty) over `connections` keep-alive connections for
// g_bench.http_seconds, or -1 with `error` set; any failed request makes it -1.
double Wrk(const Host& host, const std::string& path, const std::string& body, std::string* error,
           int connections = 8);

// Times `host` by `rate` (requests per second, or <= 0 with its error), once it is
// started: each iteration's time is 1 / rate, its label the rate.
void TimeRate(benchmark::State& state, Host& host, const std::function<double(std::string*)>& rate);

// A switch of the program's own: --NAME sets *on.
struct Switch {
  const char* flag;
  bool* on;
};

// The main of the bench program `name`: its own flags (--wrk=PATH, --http_seconds=N,
// `switches`), then the library's (2 for one it does not know); the sandbox entered and
// `setup` run inside it to make the fixtures ("" or why not: then 77, nothing run);
// `register_cases` adds the cases that the flags ask for; then the cases run, `host`
// stops, and the sandbox is left (its result, which fails if a process was left).
int BenchMain(int argc, char** argv, const char* name, Host* host, std::string (*setup)(),
              void (*register_cases)(), std::initializer_list<Switch> switches = {});

}  // namespace kolvbench

#endif  // KOLV_BENCH_MODULE_BENCH_H_
