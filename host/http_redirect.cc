// SPDX-License-Identifier: Apache-2.0
#include "http_redirect.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.h"

namespace kolvhost {
namespace {

constexpr unsigned kMaxConnections = 64, kMaxPerAddress = 8, kTimeoutS = 10;
constexpr size_t kMaxTarget = 2048;

void MhdLog(void*, const char* fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  size_t n = std::strlen(buf);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) buf[--n] = '\0';
  LogAs(fmt, LOG_INFO, "http redirect: %s", buf);
}

// The raw request target, before the library decodes it: kept as the request's state.
void* Target(void*, const char* uri, MHD_Connection*) { return new std::string(uri ? uri : ""); }

void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<std::string*>(*state);
  *state = nullptr;
}

MHD_Result Access(void* self, MHD_Connection* c, const char*, const char*, const char*, const char*,
                  size_t*, void** state) {
  const auto* target = static_cast<const std::string*>(*state);
  const std::string location = static_cast<const HttpRedirect*>(self)->Location(
      MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST),
      target ? *target : "/");
  MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_LOCATION, location.c_str());
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  const MHD_Result ok = MHD_queue_response(c, MHD_HTTP_PERMANENT_REDIRECT, r);
  MHD_destroy_response(r);
  return ok;
}

}  // namespace

std::string HttpRedirect::Location(const char* host, const std::string& target) const {
  std::string name = default_host_;
  if (host && host_check_->HostAllowed(host)) {
    name = host;
    const size_t colon = name.rfind(':');
    if (colon != std::string::npos && name.find(']', colon) == std::string::npos) name.erase(colon);
  }
  std::string url = "https://" + name + (tls_port_ == 443 ? "" : ":" + std::to_string(tls_port_));
  // Origin-form targets only (a proxy's absolute form or "*" goes to the root); any
  // byte that may not stand in a header as it is gets percent-encoded.
  if (target.empty() || target[0] != '/' || target.size() > kMaxTarget) return url + "/";
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : target) {
    if (ch <= 0x20 || ch >= 0x7f) {
      url += '%';
      url += kHex[ch >> 4];
      url += kHex[ch & 15];
    } else {
      url += static_cast<char>(ch);
    }
  }
  return url;
}

int HttpRedirect::Start(const std::string& listen_addr, unsigned port, unsigned tls_port,
                        const std::vector<std::string>& allow_hosts, std::string* error) {
  std::string addr = listen_addr;
  if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']')
    addr = addr.substr(1, addr.size() - 2);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
    flags |= MHD_USE_IPv6;
  } else {
    *error = "--redirect-http: not an IP address: " + listen_addr;
    return -1;
  }
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 64) != 0) {
    *error = "--redirect-http: cannot listen on " + listen_addr + " port " + std::to_string(port) +
             ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound_port_ = ntohs(ss.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
  tls_port_ = tls_port;
  default_host_ = ss.ss_family == AF_INET6 ? "[" + addr + "]" : addr;
  host_check_ = std::make_unique<HostCheck>(addr, bound_port_, allow_hosts);
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Access, this, MHD_OPTION_EXTERNAL_LOGGER, &MhdLog, nullptr,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT, kTimeoutS,
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      kMaxPerAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16384),
      MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_URI_LOG_CALLBACK, &Target, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &Completed, nullptr, MHD_OPTION_END);
  if (!daemon_) {
    close(fd);
    *error = "--redirect-http: cannot start the redirecting HTTP server on " + listen_addr;
    return -1;
  }
  return 0;
}

void HttpRedirect::Stop() {
  if (!daemon_) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace kolvhost
