// SPDX-License-Identifier: Apache-2.0
// Running programs: posix_spawn without a shell.
#ifndef KOLV_SYSLIB_EXEC_H_
#define KOLV_SYSLIB_EXEC_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kolvsys {

struct SpawnOptions {
  bool stdout_to_stderr = false;  // keep the caller's stdout clean (service programs)
  std::string output_file;        // stdout and stderr to this file (created, truncated)
  bool new_session = false;       // a session of its own (a service that outlives us)
  std::vector<std::string> env;   // NAME=VALUE added to the caller's environment
};

// Starts `path` with `argv` (argv[0] included): stdin from /dev/null, no other
// descriptor of the caller beyond stdout and stderr, signal mask and dispositions reset.
// The child's pid, or -errno when it cannot be started (exec failure included).
pid_t Spawn(const std::string& path, const std::vector<std::string>& argv,
            const SpawnOptions& opts = {});

// Waits for `pid` (EINTR-safe): its raw wait status, or -errno.
int WaitStatus(pid_t pid);

// Spawn and wait: the raw wait status, or -errno when it cannot start.
int Run(const std::string& path, const std::vector<std::string>& argv,
        const SpawnOptions& opts = {});

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_EXEC_H_
