// The HTTP side of the host: POST /webapi/entry into the dispatcher, static files for
// everything else, on libmicrohttpd with every limit set.
#ifndef KOLV_HOST_HTTP_SERVER_H_
#define KOLV_HOST_HTTP_SERVER_H_

#include <memory>
#include <string>
#include <vector>

#include "dispatch.h"
#include "host_check.h"
#include "module_loader.h"
#include "static_files.h"

struct MHD_Daemon;
struct sockaddr;
struct MHD_Connection;

namespace kolvhost {

struct ServerOptions {
  std::string listen_addr = "127.0.0.1";
  unsigned port = 8080;                     // 0: any free port
  std::vector<std::string> allow_hosts;     // extra Host/Origin names
  size_t max_body = 64 * 1024;              // bytes of a request body
  unsigned connection_timeout_s = 10;       // idle connection closed after this
  unsigned max_connections = 64;
  unsigned max_connections_per_ip = 32;
  size_t connection_memory = 32 * 1024;     // per connection: headers and buffers
  int drain_timeout_ms = 3000;              // wait for the send queue before a callback
};

class HttpServer {
 public:
  // `modules` and `www` must outlive the server; `www` may be closed (no files).
  HttpServer(const ModuleSet& modules, const StaticFiles& www, ServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving. Returns 0, or -1 with `error` set.
  int Start(std::string* error);

  // The bound address as a URL: http://ADDR:PORT
  std::string url() const;

  // Stops taking requests, lets a running call finish, closes every connection
  // and runs a pending callback.
  void Stop();

 private:
  friend struct ServerGlue;  // the library's callbacks

  const ModuleSet& modules_;
  const StaticFiles& www_;
  ServerOptions options_;
  std::unique_ptr<HostCheck> host_check_;
  Dispatcher dispatcher_;
  MHD_Daemon* daemon_ = nullptr;
  std::string bound_addr_;
  unsigned bound_port_ = 0;
};

// The peer address of a socket address as text; an IPv4-mapped IPv6 address in
// dotted IPv4 form.
std::string PeerAddressText(const struct sockaddr* sa);

}  // namespace kolvhost

#endif  // KOLV_HOST_HTTP_SERVER_H_
