// SPDX-License-Identifier: Apache-2.0
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>

#include "temp_dir.h"
#include "unique_fd.h"

#ifndef KOLV_WEBAPID
#error KOLV_WEBAPID must name the host program
#endif

extern char** environ;

namespace kolvtest {
namespace {

using Clock = std::chrono::steady_clock;
using kolv::UniqueFd;

// Makes a close-on-exec pipe into `read_end` and `write_end`; false, errno set, when
// it cannot be made.
bool MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  read_end->reset(p[0]);
  write_end->reset(p[1]);
  return true;
}

int MsLeft(Clock::time_point deadline) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : static_cast<int>(ms);
}

// Starts argv[0] with stdin from `in_fd` (else /dev/null), stdout and stderr on the
// descriptors given (else this process's) and no other descriptor open. -1 with errno
// set when it cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
            int err_fd, int in_fd = -1) {
  posix_spawn_file_actions_t fa;
  int rc = posix_spawn_file_actions_init(&fa);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  rc = in_fd >= 0 ? posix_spawn_file_actions_adddup2(&fa, in_fd, 0)
                  : posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && out_fd >= 0) rc = posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (rc == 0 && err_fd >= 0) rc = posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_all;
  for (char** e = environ; *e; ++e) env_all.push_back(*e);
  for (const auto& e : env) env_all.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_all) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

}  // namespace

TempDir::TempDir() : path_(MakeTempDir("kolvhost")) {
  if (path_.empty()) ADD_FAILURE() << "cannot make a temporary folder: " << std::strerror(errno);
}

TempDir::~TempDir() {
  if (!path_.empty() && !RemoveTree(path_)) ADD_FAILURE() << "cannot remove " << path_;
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool HostProcess::Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  if (dir_.path().empty()) return false;  // TempDir has failed the test
  const std::string err_path = dir_.path() + "/stderr";
  UniqueFd err(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!err.valid()) return false;
  UniqueFd out_read, out_write;
  if (!MakePipe(&out_read, &out_write)) return false;
  std::vector<std::string> argv = wrapper_;
  argv.insert(argv.end(), {KOLV_WEBAPID, "--port", "0"});
  argv.insert(argv.end(), args.begin(), args.end());
  if (std::find(args.begin(), args.end(), "--auth-file") == args.end()) argv.push_back("--no-auth");
  pid_ = Spawn(argv, env, out_write.get(), err.get());
  if (pid_ < 0) {
    const std::string why = "cannot start " + argv[0] + ": " + std::strerror(errno) + "\n";
    if (write(err.get(), why.data(), why.size()) < 0) ADD_FAILURE() << why;
  }
  out_write.reset();
  err.reset();
  if (pid_ < 0) return false;
  // Bounded wait for the one line.
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos) {
    pollfd p{out_read.get(), POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) <= 0) break;
    char buf[256];
    const ssize_t n = read(out_read.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, n);
  }
  out_read.reset();
  const std::string prefix = "listening on ";
  if (line.compare(0, prefix.size(), prefix) != 0 || line.find('\n') == std::string::npos)
    return false;
  url_ = line.substr(prefix.size(), line.find('\n') - prefix.size());
  port_ = static_cast<unsigned>(std::stoul(url_.substr(url_.rfind(':') + 1)));
  return true;
}

int HostProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (Clock::now() >= deadline) return -1;
    usleep(10000);
  }
  pid_ = -1;
  return status;
}

std::string HostProcess::log() const { return ReadFile(dir_.path() + "/stderr"); }

UniqueFd ConnectFd(unsigned port, const std::string& source) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
      return UniqueFd();
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  return fd;
}

int Connect(unsigned port, const std::string& source) { return ConnectFd(port, source).release(); }

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

HttpResponse ReadResponse(int fd, int timeout_ms) {
  HttpResponse r;
  std::string buf;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t header_end = std::string::npos;
  size_t want = std::string::npos;  // total bytes of head + body when known
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = buf.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::istringstream head(buf.substr(0, header_end));
        std::string line;
        std::getline(head, line);
        if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
        while (std::getline(head, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          const auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string name = line.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(), ::tolower);
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          r.headers[name] = value;
        }
        if (r.headers.count("content-length"))
          want = header_end + 4 + std::stoul(r.headers["content-length"]);
      }
    }
    if (want != std::string::npos && buf.size() >= want) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) <= 0) {
      if (want == std::string::npos) r.status = header_end == std::string::npos ? 0 : r.status;
      if (header_end == std::string::npos) return HttpResponse{};
      break;
    }
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      r.closed = true;
      if (header_end == std::string::npos) return HttpResponse{0, {}, "", true};
      break;
    }
    buf.append(chunk, n);
  }
  r.body = buf.substr(header_end + 4,
                      want == std::string::npos ? std::string::npos : want - header_end - 4);
  auto conn = r.headers.find("connection");
  if (conn != r.headers.end() && conn->second == "close")
    r.closed = r.closed || WaitClosed(fd, 2000);
  return r;
}

bool WaitClosed(int fd, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline)) <= 0) return false;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

std::string PostRequest(unsigned port, const std::string& body, const std::string& content_type,
                        const std::string& extra_headers) {
  std::string req =
      "POST /webapi/entry HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
  req += extra_headers;
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return req;
}

HttpResponse Exchange(unsigned port, const std::string& request, int timeout_ms) {
  const UniqueFd fd = ConnectFd(port);
  if (!fd.valid()) return HttpResponse{};
  HttpResponse r;
  if (SendAll(fd.get(), request)) r = ReadResponse(fd.get(), timeout_ms);
  return r;
}

HttpResponse Post(unsigned port, const std::string& body) {
  return Exchange(port, PostRequest(port, body));
}

int Run(const std::vector<std::string>& argv, std::string* out, std::string* err,
        const std::string* input, const std::vector<std::string>& env) {
  UniqueFd o_read, o_write, e_read, e_write, i_read, i_write;
  if (!MakePipe(&o_read, &o_write) || !MakePipe(&e_read, &e_write) ||
      (input && !MakePipe(&i_read, &i_write)))
    return -1;
  const pid_t pid = Spawn(argv, env, o_write.get(), e_write.get(), i_read.get());
  const int spawn_error = errno;
  o_write.reset();
  e_write.reset();
  if (input) {
    // Small inputs: they fit the pipe.
    i_read.reset();
    if (pid >= 0 &&
        write(i_write.get(), input->data(), input->size()) != static_cast<ssize_t>(input->size()))
      ADD_FAILURE() << "cannot write the input of " << argv[0] << ": " << std::strerror(errno);
    i_write.reset();
  }
  // Small outputs: read stdout, then stderr.
  std::string so = ReadAll(o_read.get()), se = ReadAll(e_read.get());
  o_read.reset();
  e_read.reset();
  if (pid < 0) se = "cannot start " + argv[0] + ": " + std::strerror(spawn_error) + "\n";
  if (out) *out = so;
  if (err) *err = se;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool WriteAuthFile(const std::string& path, const std::string& user, const std::string& password) {
  std::string hash;
  const std::string input = password + "\n";
  if (Run({KOLV_WEBAPID, "--hash-password"}, &hash, nullptr, &input) != 0 || hash.empty())
    return false;
  const UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  const std::string line = user + ":" + hash;
  return write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

std::string PostTo(unsigned port, const std::string& path, const std::string& body,
                   const std::string& extra_headers) {
  std::string req = PostRequest(port, body, "application/json", extra_headers);
  return req.replace(5, std::strlen("/webapi/entry"), path);
}

Login LogIn(unsigned port, const std::string& user, const std::string& password,
            const std::string& source) {
  std::string body = "{\"username\":\"" + user + "\",\"password\":\"" + password + "\"}";
  Login l;
  {
    const UniqueFd fd = ConnectFd(port, source);
    if (!fd.valid()) return l;
    if (SendAll(fd.get(), PostTo(port, "/webapi/login", body))) l.response = ReadResponse(fd.get());
  }
  const auto cookie = l.response.headers.find("set-cookie");
  const std::string set = cookie == l.response.headers.end() ? "" : cookie->second;
  l.cookie = set.substr(0, set.find(';'));
  const std::string key = "\"csrf_token\":\"";
  const auto at = l.response.body.find(key);
  if (at != std::string::npos) {
    const auto from = at + key.size();
    l.csrf = l.response.body.substr(from, l.response.body.find('"', from) - from);
  }
  return l;
}

}  // namespace kolvtest
