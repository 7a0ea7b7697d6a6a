// SPDX-License-Identifier: Apache-2.0
// Test helpers: the host as a child process, and a raw HTTP/1.1 client on loopback.
// ReadFile and WaitFor come from the shared support (sandbox.h).
#ifndef KOLV_HOST_TEST_SUPPORT_H_
#define KOLV_HOST_TEST_SUPPORT_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "sandbox.h"
#include "unique_fd.h"

namespace kolvtest {

// A temporary folder (in $TMPDIR, else /tmp), removed with its content at the end; a
// failure to make or remove it fails the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// kolv-webapid started on --port 0 with the given extra arguments, and --no-auth
// unless they name --auth-file.
class HostProcess {
 public:
  HostProcess() = default;
  ~HostProcess();
  // Starts it and waits (bounded) for its "listening on" line. False when it does not
  // come; log() then tells why.
  bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  // Runs the host through this command (for instance a shell that changes what the
  // host inherits, then execs "$0" "$@").
  void set_wrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }
  // SIGTERM, then waits (bounded). Returns the raw wait status, -1 on timeout.
  int Stop();
  unsigned port() const { return port_; }
  const std::string& url() const { return url_; }
  pid_t pid() const { return pid_; }
  std::string log() const;  // its stderr so far

 private:
  pid_t pid_ = -1;
  unsigned port_ = 0;
  std::string url_;
  std::vector<std::string> wrapper_;
  TempDir dir_;
};

struct HttpResponse {
  int status = 0;                              // 0: no answer (connection closed or timed out)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool closed = false;  // the server closed the connection after it
};

// A connected TCP socket to 127.0.0.1:port, or an invalid one; from `source` (another
// loopback address such as 127.0.0.2) when given.
kolv::UniqueFd ConnectFd(unsigned port, const std::string& source = "");
// The same, its descriptor the caller's to close, or -1.
int Connect(unsigned port, const std::string& source = "");
bool SendAll(int fd, const std::string& data);
// Reads one response (Content-Length bodies, or up to close), bounded by `timeout_ms`.
HttpResponse ReadResponse(int fd, int timeout_ms = 10000);
// True when the peer closes within `timeout_ms` (reads and drops what comes).
bool WaitClosed(int fd, int timeout_ms);

// The envelope of a call of the test module's "Test.Host" API.
inline std::string TestHostCall(const std::string& method, const std::string& params = "{}",
                                int version = 1) {
  return R"({"api":"Test.Host","version":)" + std::to_string(version) + R"(,"method":")" + method +
         R"(","params":)" + params + "}";
}

// A complete POST /webapi/entry request.
std::string PostRequest(unsigned port, const std::string& body,
                        const std::string& content_type = "application/json",
                        const std::string& extra_headers = "");
// One request on a new connection.
HttpResponse Exchange(unsigned port, const std::string& request, int timeout_ms = 10000);
// POST of `body` to /webapi/entry on a new connection.
HttpResponse Post(unsigned port, const std::string& body);

// Runs a program, returns its exit status (-1 if it did not exit) and its stdout.
// `input` is its stdin (else /dev/null); `env` is added to the environment.
int Run(const std::vector<std::string>& argv, std::string* out, std::string* err = nullptr,
        const std::string* input = nullptr, const std::vector<std::string>& env = {});

// Writes an accounts file (mode 0600) with one account, hashed by kolv-webapid
// --hash-password. False when that fails.
bool WriteAuthFile(const std::string& path, const std::string& user, const std::string& password);

// A login over HTTP: the answer, and the session's Cookie header value and token.
struct Login {
  HttpResponse response;
  std::string cookie;  // "kolv_session=..." or empty
  std::string csrf;    // the csrf_token, or empty
  // Headers for an authorized request: Cookie and X-KOLV-CSRF.
  std::string headers() const { return "Cookie: " + cookie + "\r\nX-KOLV-CSRF: " + csrf + "\r\n"; }
};
// POST /webapi/login on a new connection from `source` (see Connect).
Login LogIn(unsigned port, const std::string& user, const std::string& password,
            const std::string& source = "");
// A POST of `body` to `path` with extra headers (each ending in \r\n).
std::string PostTo(unsigned port, const std::string& path, const std::string& body,
                   const std::string& extra_headers = "");

}  // namespace kolvtest

#endif  // KOLV_HOST_TEST_SUPPORT_H_
