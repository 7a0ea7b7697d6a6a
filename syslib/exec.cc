// SPDX-License-Identifier: Apache-2.0
// Running programs (ORVACExec and the service programs).
#include "exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kolv_sys.h"
#include "util.h"

extern char** environ;

namespace kolvsys {
namespace {

// Frees the spawn attributes and file actions on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool have_actions = false, have_attr = false;
  ~SpawnSetup() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
  }
};

// Closes, in the child, every descriptor from 3 up that is not close-on-exec already.
int CloseOthers(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  DIR* d = opendir("/proc/self/fd");
  if (!d) return errno;
  int rc = 0;
  while (struct dirent* e = readdir(d)) {
    char* end;
    long fd = std::strtol(e->d_name, &end, 10);
    if (*end || end == e->d_name || fd < 3 || fd == dirfd(d)) continue;
    int fl = fcntl(static_cast<int>(fd), F_GETFD);
    if (fl >= 0 && !(fl & FD_CLOEXEC) &&
        (rc = posix_spawn_file_actions_addclose(actions, static_cast<int>(fd))) != 0)
      break;
  }
  closedir(d);
  return rc;
#endif
}

std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    size_t name_len = eq ? static_cast<size_t>(eq - *e) : std::strlen(*e);
    bool replaced = false;
    for (const std::string& x : extra)
      if (x.compare(0, name_len + 1, std::string(*e, name_len) + "=") == 0) replaced = true;
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

pid_t Spawn(const std::string& path, const std::vector<std::string>& argv,
            const SpawnOptions& opts) {
  if (path.empty() || argv.empty()) return -EINVAL;
  SpawnSetup s;
  int rc = posix_spawn_file_actions_init(&s.actions);
  if (rc != 0) return -rc;
  s.have_actions = true;
  rc = posix_spawnattr_init(&s.attr);
  if (rc != 0) return -rc;
  s.have_attr = true;

  rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && !opts.output_file.empty()) {
    rc = posix_spawn_file_actions_addopen(&s.actions, 1, opts.output_file.c_str(),
                                          O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  } else if (rc == 0 && opts.stdout_to_stderr) {
    rc = posix_spawn_file_actions_adddup2(&s.actions, 2, 1);
  }
  if (rc == 0) rc = CloseOthers(&s.actions);
  if (rc != 0) return -rc;

  // The program starts with no blocked and no ignored signals, whatever the caller does.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  if (opts.new_session) flags |= POSIX_SPAWN_SETSID;
#endif
  if (rc == 0) rc = posix_spawnattr_setflags(&s.attr, flags);
  if (rc != 0) return -rc;

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** envv = environ;
  if (!opts.env.empty()) {
    env_store = MergedEnv(opts.env);
    for (const std::string& e : env_store) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envv = envp.data();
  }
  // glibc and musl report a failed exec as posix_spawn's own error.
  pid_t pid;
  rc = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, args.data(), envv);
  if (rc != 0) return -rc;
  return pid;
}

int WaitStatus(pid_t pid) {
  int status;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return -(r < 0 ? errno : ECHILD);
  }
}

int Run(const std::string& path, const std::vector<std::string>& argv, const SpawnOptions& opts) {
  pid_t pid = Spawn(path, argv, opts);
  if (pid < 0) return pid;
  return WaitStatus(pid);
}

}  // namespace kolvsys

extern "C" int ORVACExec(const char* path, const char* arg1, const char* arg2, const char* arg3,
                         const char* arg4) {
  if (!path || !*path) return kolvsys::ErrorResult(EINVAL);
  try {
    std::vector<std::string> argv{path};
    for (const char* a : {arg1, arg2, arg3, arg4}) {
      if (!a) break;
      argv.emplace_back(a);
    }
    int rc = kolvsys::Run(path, argv);
    return rc >= 0 ? rc : kolvsys::ErrorResult(-rc);
  } catch (...) {
    return kolvsys::ErrorResult(ENOMEM);
  }
}
