// SPDX-License-Identifier: Apache-2.0
#include "listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace kolvhost {

int OpenListenSocket(const std::string& listen_addr, unsigned port, int backlog, bool dual_stack,
                     ListenSocket* out, std::string* error) {
  std::string addr = listen_addr;
  if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']')
    addr = addr.substr(1, addr.size() - 2);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    *error = "not an IP address: " + listen_addr;
    return -1;
  }
  UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int one = 1;
  const int zero = 0;
  if (!fd.valid() || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (dual_stack && ss.ss_family == AF_INET6 &&
       setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) ||
      bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      listen(fd.get(), backlog) != 0) {
    *error = "cannot listen on " + listen_addr + " port " + std::to_string(port) + ": " +
             std::strerror(errno);
    return -1;
  }
  len = sizeof ss;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  char text[INET6_ADDRSTRLEN] = "";
  out->ipv6 = ss.ss_family == AF_INET6;
  if (out->ipv6) {
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    out->bound_port = ntohs(v6->sin6_port);
  } else {
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    out->bound_port = ntohs(v4->sin_port);
  }
  out->fd = std::move(fd);
  out->addr = addr;
  out->bound_addr = text;
  return 0;
}

}  // namespace kolvhost
