// SPDX-License-Identifier: Apache-2.0
// The HTTP side of the host: POST /webapi/entry into the dispatcher, static files for
// everything else, on libmicrohttpd with every limit set. The request's stages are
// request.h's; this is the library's adapter.
#ifndef KOLV_HOST_HTTP_SERVER_H_
#define KOLV_HOST_HTTP_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access.h"
#include "clock.h"
#include "conn_shares.h"
#include "dispatch.h"
#include "host_check.h"
#include "http_loop.h"
#include "lingering_close.h"
#include "module_loader.h"
#include "request.h"
#include "static_files.h"
#include "tls_policy.h"

struct MHD_Daemon;
struct sockaddr;
struct MHD_Connection;

namespace kolvhost {

struct ServerOptions {
  std::string listen_addr = "127.0.0.1";
  unsigned port = 8080;                  // 0: any free port
  std::vector<std::string> allow_hosts;  // extra Host/Origin names
  size_t max_body = 64 * 1024;           // bytes of a request body
  unsigned connection_timeout_s = 10;    // idle connection closed after this
  unsigned request_timeout_s = 10;       // a request must arrive whole within this
  unsigned max_connections = 512;        // shared fairly among addresses
  unsigned max_connections_per_ip = 32;
  QueueLimits queue;                     // calls waiting for the dispatcher
  size_t connection_memory = 32 * 1024;  // per connection: headers and buffers
  int drain_timeout_ms = 3000;           // wait for the send queue before a callback
  std::string tls_cert, tls_key;         // PEM text: serve HTTPS when both are set
  // The GnuTLS priority string: the versions and suites offered.
  std::string tls_priority = kDefaultTlsPriority;
};

// Closes connections whose request does not arrive whole in time: the library's own
// timeout only closes idle connections, not one that trickles a byte now and then.
class RequestDeadlines {
 public:
  RequestDeadlines(unsigned seconds, SteadyClock clock)
      : limit_(seconds), clock_(std::move(clock)) {}
  ~RequestDeadlines() { Stop(); }
  void Start();
  void Stop();
  // All from the library's polling thread.
  void Opened(MHD_Connection* c, int fd, std::string peer);  // waiting for a request
  void Received(MHD_Connection* c);                          // request complete
  void Answered(MHD_Connection* c);                          // waiting for the next one
  void Closed(MHD_Connection* c);                            // before its socket closes

 private:
  struct Entry {
    int fd;
    std::string peer;
    bool armed;
    SteadyTime deadline;
  };
  void Run();
  const std::chrono::seconds limit_;
  const SteadyClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<MHD_Connection*, Entry> entries_;
  bool stopping_ = false;
  std::thread thread_;
};

// A connection answered 413 before its body was read is read on and the bytes dropped,
// up to this much and this long, before it closes (LingeringClose); a chunked body is
// read and dropped up to this much over the limit before its 413.
constexpr size_t kLingerMaxBytes = 1 << 20;
constexpr int kLingerMaxMs = 3000;

class HttpServer {
 public:
  // `modules` and `www` must outlive the server; `www` may be closed (no files).
  // `clock` times the requests' deadlines, the call queue and the socket waits.
  HttpServer(const ModuleSet& modules, const StaticFiles& www, ServerOptions options,
             SteadyClock clock = SystemSteadyClock());
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Every API call needs a session of `access` (it must outlive the server); without
  // one, calls are open and login and session answer an empty token. Before Start.
  void set_access(AccessControl* access) { access_ = access; }

  // Every call of a method that changes state (IsReadOnlyMethod) is recorded in
  // `audit` (it must outlive the server). Before Start.
  void set_audit(AuditLog* audit) { audit_ = audit; }

  // Binds and starts serving. Returns 0, or -1 with `error` set.
  int Start(std::string* error);

  // The bound address as a URL: http://ADDR:PORT (https:// with TLS)
  std::string url() const;

  // Stops taking requests, lets a running call finish, closes every connection
  // and runs a pending callback.
  void Stop();

 private:
  friend struct ServerGlue;  // the library's callbacks, in http_server.cc

  const ModuleSet& modules_;
  const StaticFiles& www_;
  ServerOptions options_;
  const SteadyClock clock_;
  std::unique_ptr<HostCheck> host_check_;
  RequestEnv env_;  // what the request's stages use, set at Start
  Dispatcher dispatcher_;
  RequestDeadlines deadlines_;
  ConnectionShares shares_;
  LingeringClose lingering_;
  HttpLoop loop_;
  AccessControl* access_ = nullptr;
  AuditLog* audit_ = nullptr;
  MHD_Daemon* daemon_ = nullptr;
  std::string bound_addr_;
  unsigned bound_port_ = 0;
};

// The peer address of a socket address as text; an IPv4-mapped IPv6 address in
// dotted IPv4 form.
std::string PeerAddressText(const struct sockaddr* sa);

}  // namespace kolvhost

#endif  // KOLV_HOST_HTTP_SERVER_H_
