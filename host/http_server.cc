// SPDX-License-Identifier: Apache-2.0
// The libmicrohttpd adapter: the library's callbacks call the request's stages
// (request.h) and keep the connection's bookkeeping (deadlines, fair shares, lingering
// close), suspending and resuming connections through the HTTP loop.
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "listen_socket.h"
#include "log.h"
#include "request.h"

namespace kolvhost {
namespace {

// What the request-target callback hands the handler for a target whose raw path
// is refused (RawPathAcceptable); no Context is made for it there.
char g_bad_target;

void MhdLog(void*, const char* fmt, va_list ap) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  size_t n = std::strlen(buf);
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) buf[--n] = '\0';
  LogAs(fmt, LOG_INFO, "http: %s", buf);
}

}  // namespace

std::string PeerAddressText(const struct sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (!sa) return "";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a))
      inet_ntop(AF_INET, &a.s6_addr[12], buf, sizeof buf);
    else
      inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  return buf;
}

void RequestDeadlines::Start() {
  thread_ = std::thread([this] { Run(); });
}

void RequestDeadlines::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void RequestDeadlines::Opened(MHD_Connection* c, int fd, std::string peer) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_[c] = Entry{fd, std::move(peer), true, clock_() + limit_};
}

void RequestDeadlines::Received(MHD_Connection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(c);
  if (it != entries_.end()) it->second.armed = false;
}

void RequestDeadlines::Answered(MHD_Connection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(c);
  if (it == entries_.end()) return;
  it->second.armed = true;
  it->second.deadline = clock_() + limit_;
}

void RequestDeadlines::Closed(MHD_Connection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(c);
}

void RequestDeadlines::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    cv_.wait_for(lock, std::chrono::milliseconds(250));
    const auto now = clock_();
    for (auto& [c, e] : entries_) {
      if (!e.armed || now < e.deadline) continue;
      // The socket is still open: it closes only after Closed(), which takes the lock.
      // The library sees the connection end and cleans up as for a client gone.
      Log(LOG_INFO, "request from %s not complete within %lld s: connection closed", e.peer.c_str(),
          static_cast<long long>(limit_.count()));
      shutdown(e.fd, SHUT_RDWR);
      e.armed = false;
    }
  }
}

struct ServerGlue {
  static MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method,
                           const char*, const char* upload, size_t* upload_size, void** con_cls) {
    HttpServer* s = static_cast<HttpServer*>(cls);
    const RequestEnv& env = s->env_;
    Context* ctx = static_cast<Context*>(*con_cls);
    if (!ctx || *con_cls == &g_bad_target) {  // the headers
      const bool bad_target = ctx != nullptr;
      ctx = new Context;
      *con_cls = ctx;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      ctx->peer = PeerAddressText(info ? info->client_addr : nullptr);
      s->shares_.SetWaiting(reinterpret_cast<uintptr_t>(c), false);
      if (StageResult r = CheckFraming(env, c, ctx, bad_target)) return *r;
      if (StageResult r = RouteRequest(env, c, ctx, url, method)) return *r;
      if (StageResult r = CheckAccess(env, c, ctx)) return *r;
      return MHD_YES;
    }
    if (ctx->api) {
      if (ctx->state == Context::State::kDispatched) return AnswerResumed(c, ctx);
      if (StageResult r = ReadBody(env, c, ctx, upload, upload_size)) return *r;
      s->deadlines_.Received(c);
      return Dispatch(env, c, ctx);
    }
    if (*upload_size > 0) {
      *upload_size = 0;  // a body sent with a static file request is dropped
      return MHD_YES;
    }
    // The request is complete: an answer queued now keeps the connection open.
    s->deadlines_.Received(c);
    if (ctx->state == Context::State::kAnswered) return MHD_YES;  // refused already
    ctx->state = Context::State::kAnswered;
    return ServeStatic(env, c, url, method);
  }

  static void Connection(void* cls, MHD_Connection* c, void**,
                         MHD_ConnectionNotificationCode code) {
    HttpServer* s = static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
      s->deadlines_.Closed(c);
      s->shares_.Closed(reinterpret_cast<uintptr_t>(c));
      return;
    }
    const MHD_ConnectionInfo* fd = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    const MHD_ConnectionInfo* addr = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!fd) return;
    const std::string peer = PeerAddressText(addr ? addr->client_addr : nullptr);
    s->deadlines_.Opened(c, fd->connect_fd, peer);
    s->shares_.Opened(reinterpret_cast<uintptr_t>(c), fd->connect_fd, peer);
  }

  // The request target as it came: a refused raw path is marked for the handler, which
  // alone answers (the decoded path it gets would hide an encoded NUL or slash).
  static void* Target(void*, const char* uri, MHD_Connection*) {
    return uri && !RawPathAcceptable(uri) ? &g_bad_target : nullptr;
  }

  // A new connection takes a fair share of the slots (ConnectionShares): it may push
  // out an idle one, whose socket is shut down here; the library then closes it.
  static MHD_Result Accept(void* cls, const struct sockaddr* addr, socklen_t) {
    HttpServer* s = static_cast<HttpServer*>(cls);
    const std::string peer = PeerAddressText(addr);
    const ConnectionShares::Decision d = s->shares_.Admit(peer);
    if (d.evict_fd >= 0) {
      Log(LOG_INFO, "connection from %s: an idle connection closed to make room", peer.c_str());
      shutdown(d.evict_fd, SHUT_RDWR);
    }
    if (!d.admit)
      Log(LOG_INFO, "connection from %s refused: no connection slot free", peer.c_str());
    return d.admit ? MHD_YES : MHD_NO;
  }

  static void Completed(void* cls, MHD_Connection* c, void** con_cls,
                        MHD_RequestTerminationCode toe) {
    HttpServer* s = static_cast<HttpServer*>(cls);
    s->deadlines_.Answered(c);
    s->shares_.SetWaiting(reinterpret_cast<uintptr_t>(c), true);
    Context* ctx = static_cast<Context*>(*con_cls);
    *con_cls = nullptr;
    if (!ctx || ctx == reinterpret_cast<Context*>(&g_bad_target)) return;
    const bool sent = toe == MHD_REQUEST_TERMINATED_COMPLETED_OK;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (ctx->linger && sent && info) {
      UniqueFd copy(fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0));
      if (copy.valid()) s->lingering_.Add(std::move(copy));
    }
    // A call answered on its socket directly was reported done then (CompleteCall).
    if (ctx->job && ctx->job->answer().has_callback() && !ctx->job->sent_directly()) {
      if (!sent)
        Log(LOG_WARNING, "answer to %s not sent (%d); running its callback", ctx->peer.c_str(),
            static_cast<int>(toe));
      CompleteCall(s->env_, *ctx->job, sent && info ? info->connect_fd : -1);
    }
    delete ctx;
  }
};

HttpServer::HttpServer(const ModuleSet& modules, const StaticFiles& www, ServerOptions options,
                       SteadyClock clock)
    : modules_(modules),
      www_(www),
      options_(std::move(options)),
      clock_(std::move(clock)),
      dispatcher_(options_.queue, clock_),
      deadlines_(options_.request_timeout_s, clock_),
      shares_(options_.max_connections, options_.max_connections_per_ip),
      lingering_(kLingerMaxBytes, std::chrono::milliseconds(kLingerMaxMs),
                 LingeringClose::kMaxSockets, clock_) {}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Start(std::string* error) {
  // Driven by HttpLoop, not by a thread of the library's.
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (options_.port > 65535) {
    *error = "port out of range: " + std::to_string(options_.port);
    return -1;
  }
  // Bound here, so that the port is known before the first request comes in.
  ListenSocket sock;
  if (OpenListenSocket(options_.listen_addr, options_.port, 512, true, &sock, error) != 0)
    return -1;
  if (sock.ipv6) flags |= MHD_USE_IPv6;
  bound_addr_ = sock.bound_addr;
  bound_port_ = sock.bound_port;
  const bool tls = !options_.tls_cert.empty() && !options_.tls_key.empty();
  if (tls && !CheckTlsPriority(options_.tls_priority, error)) return -1;
  host_check_ = std::make_unique<HostCheck>(bound_addr_, bound_port_, options_.allow_hosts,
                                            tls ? "https" : "http");
  std::vector<MHD_OptionItem> tls_options;
  if (tls) {
    flags |= MHD_USE_TLS;
    tls_options.push_back(
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(options_.tls_key.c_str())});
    tls_options.push_back(
        {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(options_.tls_cert.c_str())});
    tls_options.push_back(
        {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(options_.tls_priority.c_str())});
  }
  tls_options.push_back({MHD_OPTION_END, 0, nullptr});

  env_.modules = &modules_;
  env_.www = &www_;
  env_.host_check = host_check_.get();
  env_.access = access_;
  env_.audit = audit_;
  env_.dispatcher = &dispatcher_;
  env_.clock = clock_;
  env_.max_body = options_.max_body;
  env_.max_dropped = options_.max_body + kLingerMaxBytes;
  env_.drain_timeout_ms = options_.drain_timeout_ms;
  env_.suspend = [](MHD_Connection* c) { MHD_suspend_connection(c); };
  env_.resume = [loop = &loop_](MHD_Connection* c) { loop->Resume(c); };

  deadlines_.Start();
  lingering_.Start();
  daemon_ = MHD_start_daemon(
      flags, 0, &ServerGlue::Accept, this, &ServerGlue::Access, this, MHD_OPTION_EXTERNAL_LOGGER,
      &MhdLog, nullptr, MHD_OPTION_LISTEN_SOCKET, sock.fd.get(), MHD_OPTION_CONNECTION_TIMEOUT,
      options_.connection_timeout_s, MHD_OPTION_CONNECTION_LIMIT,
      options_.max_connections + ConnectionShares::kSpare, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      options_.connection_memory, MHD_OPTION_CONNECTION_MEMORY_INCREMENT, static_cast<size_t>(1024),
      MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_NOTIFY_COMPLETED, &ServerGlue::Completed, this,
      MHD_OPTION_NOTIFY_CONNECTION, &ServerGlue::Connection, this, MHD_OPTION_URI_LOG_CALLBACK,
      &ServerGlue::Target, this, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_ARRAY,
      tls_options.data(), MHD_OPTION_END);
  if (daemon_)
    sock.fd.release();  // the daemon's: MHD_stop_daemon closes it (or quiesce hands it back)
  std::string loop_error;
  if (daemon_ && loop_.Start(daemon_, &loop_error) != 0) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  if (!daemon_) {
    lingering_.Stop();
    deadlines_.Stop();
    *error = "cannot start the HTTP server on " + options_.listen_addr +
             (!loop_error.empty() ? ": " + loop_error
              : tls               ? " (check the TLS key and certificate)"
                                  : "");
    return -1;
  }
  Log(LOG_INFO, "HTTP: at most %u connections, %u from one address", options_.max_connections,
      options_.max_connections_per_ip);
  // The dispatcher's thread serves HTTP too while no call waits (HttpLoop).
  // On one CPU the dispatcher's thread serves HTTP while no call waits (HttpLoop): a
  // call then crosses no thread, where each crossing would be a switch on that CPU.
  // With more, the HTTP thread and the dispatcher work side by side.
  cpu_set_t cpus;
  const bool one_cpu = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1;
  if (one_cpu) dispatcher_.set_idle(&loop_);
  Log(LOG_INFO, "HTTP: %s",
      one_cpu ? "one CPU: calls are taken and answered by the call thread"
              : "calls are read and answered by the HTTP thread");
  dispatcher_.Start();
  return 0;
}

std::string HttpServer::url() const {
  const bool v6 = bound_addr_.find(':') != std::string::npos;
  const bool tls = !options_.tls_cert.empty() && !options_.tls_key.empty();
  return (tls ? "https://" : "http://") + (v6 ? "[" + bound_addr_ + "]" : bound_addr_) + ":" +
         std::to_string(bound_port_);
}

void HttpServer::Stop() {
  if (!daemon_) return;
  UniqueFd listen;  // closed last, once the daemon has stopped
  loop_.WithLibrary([&] { listen.reset(MHD_quiesce_daemon(daemon_)); });
  dispatcher_.Stop();            // every suspended connection is resumed now
  if (access_) access_->Stop();  // and every login waiting for a worker
  deadlines_.Stop();
  loop_.Stop();  // no thread runs the library from now on
  MHD_stop_daemon(daemon_);
  lingering_.Stop();
  listen.reset();
  daemon_ = nullptr;
  dispatcher_.Join();
}

}  // namespace kolvhost
