// SPDX-License-Identifier: Apache-2.0
// kolv-sim-forward: the emulator's TCP forwarder.
//
// Binds the listening socket in the network namespace it is started in (the
// machine's), then joins the LAN client's namespaces, so that every outgoing
// connection is made from the LAN client: the appliance sees the client's LAN
// address and learns its MAC in its ARP table.
//
//   kolv-sim-forward --listen 127.0.0.1:PORT --to ADDR:PORT --netns PATH [--userns PATH]
//   kolv-sim-forward --version
//
// Prints "forwarding LISTEN -> TO" on stdout once it accepts connections. Exit
// status 2 for bad arguments, 1 when it cannot listen or join the namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "kolv_version.h"

namespace {

constexpr int kMaxConnections = 64;
constexpr int kConnectTimeoutMs = 5000;
std::atomic<int> g_connections{0};

[[noreturn]] void Usage(const char* msg) {
  std::fprintf(stderr, "kolv-sim-forward: %s\n", msg);
  std::fprintf(stderr,
               "usage: kolv-sim-forward --listen ADDR:PORT --to ADDR:PORT --netns PATH"
               " [--userns PATH]\n");
  std::exit(2);
}

bool ParseAddr(const std::string& text, sockaddr_in* out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  long p = std::strtol(port.c_str(), nullptr, 10);
  if (p < 1 || p > 65535) return false;
  std::memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(p));
  return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

bool JoinNamespace(const char* path, int type) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "kolv-sim-forward: open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  int rc = setns(fd, type);
  int err = errno;
  close(fd);
  if (rc != 0) {
    std::fprintf(stderr, "kolv-sim-forward: setns %s: %s\n", path, std::strerror(err));
    return false;
  }
  return true;
}

// Connects with a bounded wait; -1 on failure.
int ConnectTo(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    if (errno != EINPROGRESS) {
      close(fd);
      return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof(err);
    if (poll(&p, 1, kConnectTimeoutMs) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Copies both ways until both directions have ended; half-closes pass through.
void Relay(int client, sockaddr_in to) {
  int server = ConnectTo(to);
  if (server >= 0) {
    int one = 1;
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const int sock[2] = {client, server};
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    bool open_in[2] = {true, true};
    char buf[65536];
    while (open_in[0] || open_in[1]) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool failed = false;
      for (int i = 0; i < 2 && !failed; ++i) {
        if (!open_in[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int peer = sock[1 - i];
        ssize_t n = read(sock[i], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n < 0) failed = true;
          open_in[i] = false;
          fds[i].fd = -1;  // poll ignores it from now on
          shutdown(peer, SHUT_WR);
          continue;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = send(peer, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) {
            failed = true;
            break;
          }
          off += w;
        }
      }
      if (failed) break;
    }
    close(server);
  }
  close(client);
  --g_connections;
}

}  // namespace

int main(int argc, char** argv) {
  const char *listen_arg = nullptr, *to_arg = nullptr, *netns = nullptr, *userns = nullptr;
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kolv-sim-forward %s\n", KOLV_VERSION_TEXT);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage(("missing value after " + a).c_str());
    if (a == "--listen")
      listen_arg = argv[++i];
    else if (a == "--to")
      to_arg = argv[++i];
    else if (a == "--netns")
      netns = argv[++i];
    else if (a == "--userns")
      userns = argv[++i];
    else
      Usage(("unknown option " + a).c_str());
  }
  sockaddr_in listen_addr, to_addr;
  if (!listen_arg || !ParseAddr(listen_arg, &listen_addr)) Usage("--listen needs IPV4:PORT");
  if (!to_arg || !ParseAddr(to_arg, &to_addr)) Usage("--to needs IPV4:PORT");
  if (!netns) Usage("--netns is required");

  signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (lfd < 0 || setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      bind(lfd, reinterpret_cast<sockaddr*>(&listen_addr), sizeof(listen_addr)) != 0 ||
      listen(lfd, 64) != 0) {
    std::fprintf(stderr, "kolv-sim-forward: cannot listen on %s: %s\n", listen_arg,
                 std::strerror(errno));
    return 1;
  }
  // Still single-threaded here, as joining a user namespace requires.
  if (userns && !JoinNamespace(userns, CLONE_NEWUSER)) return 1;
  if (!JoinNamespace(netns, CLONE_NEWNET)) return 1;

  std::printf("forwarding %s -> %s\n", listen_arg, to_arg);
  std::fflush(stdout);
  for (;;) {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "kolv-sim-forward: accept: %s\n", std::strerror(errno));
      usleep(100 * 1000);  // out of descriptors: let connections end
      continue;
    }
    if (g_connections >= kMaxConnections) {
      close(c);
      continue;
    }
    ++g_connections;
    std::thread(Relay, c, to_addr).detach();
  }
}
