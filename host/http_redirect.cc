// SPDX-License-Identifier: Apache-2.0
#include "http_redirect.h"

#include <microhttpd.h>

#include <cstring>

#include "listen_socket.h"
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
  ListenSocket sock;
  if (OpenListenSocket(listen_addr, port, 64, false, &sock, error) != 0) {
    *error = "--redirect-http: " + *error;
    return -1;
  }
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (sock.ipv6) flags |= MHD_USE_IPv6;
  const std::string& addr = sock.addr;
  bound_port_ = sock.bound_port;
  tls_port_ = tls_port;
  default_host_ = sock.ipv6 ? "[" + addr + "]" : addr;
  host_check_ = std::make_unique<HostCheck>(addr, bound_port_, allow_hosts);
  daemon_ = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Access, this, MHD_OPTION_EXTERNAL_LOGGER, &MhdLog, nullptr,
      MHD_OPTION_LISTEN_SOCKET, sock.fd.get(), MHD_OPTION_CONNECTION_TIMEOUT, kTimeoutS,
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      kMaxPerAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16384),
      MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_URI_LOG_CALLBACK, &Target, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &Completed, nullptr, MHD_OPTION_END);
  if (!daemon_) {
    *error = "--redirect-http: cannot start the redirecting HTTP server on " + listen_addr;
    return -1;
  }
  sock.fd.release();  // the daemon's now: MHD_stop_daemon closes it
  return 0;
}

void HttpRedirect::Stop() {
  if (!daemon_) return;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace kolvhost
