// SPDX-License-Identifier: Apache-2.0
#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "log.h"

namespace kolvhost {
namespace {

constexpr const char* kEntryPath = "/webapi/entry";

// The paths of the API; any other path is a static file.
enum class Route { kNone, kEntry, kLogin, kSession, kLogout, kPassword, kAudit };
Route RouteOf(const char* url) {
  if (std::strcmp(url, kEntryPath) == 0) return Route::kEntry;
  if (std::strcmp(url, "/webapi/login") == 0) return Route::kLogin;
  if (std::strcmp(url, "/webapi/session") == 0) return Route::kSession;
  if (std::strcmp(url, "/webapi/logout") == 0) return Route::kLogout;
  if (std::strcmp(url, "/webapi/password") == 0) return Route::kPassword;
  if (std::strcmp(url, "/webapi/audit") == 0) return Route::kAudit;
  return Route::kNone;
}

// A login answered from a worker thread.
struct LoginReply {
  AccessAnswer answer;
};

// The state of one request, from its headers to the completion notice.
struct Context {
  // kDropping: a chunked body over the limit, read on and dropped until it ends.
  enum class State { kReading, kDropping, kDispatched, kAnswered } state = State::kReading;
  bool api = false;
  Route route = Route::kNone;
  std::shared_ptr<LoginReply> login;
  bool linger = false;  // answered before its body was read: closed lingering
  size_t dropped = 0;   // bytes of a chunked body over the limit
  std::string body;
  std::string peer;
  std::string user;  // of the session a call came in
  std::shared_ptr<Job> job;
};

// True when connection `c` is served over TLS.
bool IsTls(MHD_Connection* c) {
  const MHD_ConnectionInfo* d = MHD_get_connection_info(c, MHD_CONNECTION_INFO_DAEMON);
  const MHD_DaemonInfo* f = d ? MHD_get_daemon_info(d->daemon, MHD_DAEMON_INFO_FLAGS) : nullptr;
  return f && (f->flags & MHD_USE_TLS) != 0;
}

// No page of another origin, nor of this host at another port, may frame an answer.
constexpr const char* kFrameOptions = "DENY";
constexpr const char* kDefaultCsp = "default-src 'none'; frame-ancestors 'none'";
constexpr const char* kPageCsp = "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'";

// Queues `r` with the headers that every answer carries: no framing (X-Frame-Options,
// and a Content-Security-Policy with frame-ancestors where it has none of its own),
// HSTS over TLS.
MHD_Result Queue(MHD_Connection* c, unsigned status, MHD_Response* r) {
  MHD_add_response_header(r, "X-Frame-Options", kFrameOptions);
  if (!MHD_get_response_header(r, "Content-Security-Policy"))
    MHD_add_response_header(r, "Content-Security-Policy", kDefaultCsp);
  if (IsTls(c)) MHD_add_response_header(r, "Strict-Transport-Security", kHstsValue);
  const MHD_Result ret = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ret;
}

// What the request-target callback hands the handler for a target whose raw path
// is refused (RawPathAcceptable); no Context is made for it there.
char g_bad_target;

MHD_Result QueueBody(MHD_Connection* c, int status, const std::string& body, bool close_after,
                     const AccessAnswer* access = nullptr, unsigned retry_after_s = 0) {
  MHD_Response* r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                    MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
    MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "POST");
  if (retry_after_s > 0)
    MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(retry_after_s).c_str());
  if (close_after) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  if (access && !access->set_cookie.empty())
    MHD_add_response_header(r, MHD_HTTP_HEADER_SET_COOKIE, access->set_cookie.c_str());
  if (access && !access->set_device.empty())
    MHD_add_response_header(r, MHD_HTTP_HEADER_SET_COOKIE, access->set_device.c_str());
  if (access && access->retry_after)
    MHD_add_response_header(r, MHD_HTTP_HEADER_RETRY_AFTER,
                            std::to_string(access->retry_after).c_str());
  return Queue(c, status, r);
}

// Records a call of a method that changes state, with the code it was answered.
void RecordCall(AuditLog* audit, const std::string& user, const std::string& peer,
                const Envelope& env, const Answer& answer) {
  if (!audit || IsReadOnlyMethod(env.api, env.method)) return;
  AuditEvent e;
  e.user = user;
  e.addr = peer;
  e.api = env.api;
  e.method = env.method;
  e.params = env.params;
  e.code = answer.host_error ? answer.host_error : answer.module_error;
  audit->Record(e);
}

// The answer of an access path that needs accounts, when the host has none.
AccessAnswer NoAccounts(const char* why) {
  AccessAnswer a;
  a.status = HostErrorStatus(kErrUnknownMethod);
  a.body = ErrorBody(kErrUnknownMethod, Json::Value(why));
  return a;
}

// The HTTP status of a dispatcher's answer: its host error's, else 200 (the module's
// own errors included).
int HttpStatus(const Answer& a) {
  return a.host_error ? HostErrorStatus(a.host_error) : MHD_HTTP_OK;
}

MHD_Result QueueAnswer(MHD_Connection* c, const Answer& a, bool close_after = false) {
  return QueueBody(c, HttpStatus(a), a.body, close_after, nullptr, a.retry_after_s);
}

MHD_Result QueueHostError(MHD_Connection* c, Context* ctx, int code, const std::string& message,
                          bool close_after = false) {
  Log(LOG_INFO, "request from %s refused: %d %s", ctx->peer.c_str(), code, message.c_str());
  ctx->state = Context::State::kAnswered;
  return QueueAnswer(c, HostErrorAnswer(code, message), close_after);
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// Sends an answer on socket `fd` itself, the whole of it or nothing more than what fits
// within `timeout_ms`. For a client that has shut down its sending side while its call
// waited: the library, once the connection is resumed, sees the end of input and closes
// it without answering, so the answer goes out here first and the library then only
// closes. True when all of it was handed to the kernel.
bool SendAnswerDirectly(int fd, const Answer& a, int timeout_ms) {
  const int status = HttpStatus(a);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                    "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                    "X-Content-Type-Options: nosniff\r\nX-Frame-Options: " +
                    kFrameOptions + "\r\nContent-Security-Policy: " + kDefaultCsp + "\r\n";
  if (a.retry_after_s > 0) out += "Retry-After: " + std::to_string(a.retry_after_s) + "\r\n";
  out +=
      "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  return true;
}

// True when the peer of connected socket `fd` has shut down its sending side (or the
// connection is gone).
bool PeerHalfClosed(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Waits until the kernel's send queue of socket `fd` is empty (all sent data
// acknowledged), the connection is gone, or `timeout_ms` has passed. Returns true
// when it drained.
bool WaitSendQueueDrained(int fd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    struct tcp_info info {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE)
      return true;  // nothing left that could still be sent
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(1000);
  }
}

// The wait for an answer to leave connection socket `fd` before its callback runs (see
// Job::Complete): on a duplicate of the socket, as the library closes the connection
// meanwhile, bounded by `timeout_ms`. Empty when the socket cannot be duplicated.
std::function<void()> SendQueueWait(int fd, int timeout_ms) {
  struct Socket {
    explicit Socket(int d) : fd(d) {}
    ~Socket() { close(fd); }
    const int fd;
  };
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  auto socket = std::make_shared<const Socket>(copy);
  return [socket, timeout_ms] {
    if (!WaitSendQueueDrained(socket->fd, timeout_ms))
      Log(LOG_WARNING, "send queue not drained after %d ms; running the callback", timeout_ms);
  };
}

struct HeaderCounts {
  unsigned host = 0, content_length = 0, transfer_encoding = 0;
};

MHD_Result CountHeader(void* cls, MHD_ValueKind, const char* key, const char*) {
  auto* n = static_cast<HeaderCounts*>(cls);
  if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0) ++n->host;
  if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) ++n->content_length;
  if (strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) ++n->transfer_encoding;
  return MHD_YES;
}

// Framing that two parsers could read differently (request smuggling): a repeated
// Host or Content-Length, or Content-Length with Transfer-Encoding. Empty when none.
std::string AmbiguousFraming(MHD_Connection* c) {
  HeaderCounts n;
  MHD_get_connection_values(c, MHD_HEADER_KIND, &CountHeader, &n);
  if (n.host > 1) return "more than one Host header";
  if (n.content_length > 1) return "more than one Content-Length header";
  if (n.content_length && n.transfer_encoding) return "both Content-Length and Transfer-Encoding";
  return "";
}

MHD_Result QueuePlain(MHD_Connection* c, int status, const char* text) {
  MHD_Response* r = MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text),
                                                    MHD_RESPMEM_PERSISTENT);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
    MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  return Queue(c, status, r);
}

// A small file is read and answered from memory: headers and body leave in one write.
// Larger ones are sent from the descriptor. Takes `fd` over.
MHD_Response* FileResponse(int fd, off_t size) {
  constexpr off_t kInlineMax = 64 * 1024;
  if (size <= kInlineMax) {
    char* buf = static_cast<char*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    size_t len = 0;
    while (buf && len < static_cast<size_t>(size)) {
      const ssize_t n = read(fd, buf + len, static_cast<size_t>(size) - len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // an error or a file cut meanwhile: what was read
      len += static_cast<size_t>(n);
    }
    close(fd);
    if (!buf) return nullptr;
    MHD_Response* r = MHD_create_response_from_buffer(len, buf, MHD_RESPMEM_MUST_FREE);
    if (!r) std::free(buf);
    return r;
  }
  MHD_Response* r = MHD_create_response_from_fd(static_cast<uint64_t>(size), fd);
  if (!r) close(fd);
  return r;
}

const char* Header(MHD_Connection* c, const char* name) {
  return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

// application/json, optionally with parameters ("; charset=utf-8").
bool IsJsonContentType(const char* value) {
  if (!value) return false;
  const char* kType = "application/json";
  const size_t n = std::strlen(kType);
  if (strncasecmp(value, kType, n) != 0) return false;
  const char* rest = value + n;
  while (*rest == ' ' || *rest == '\t') ++rest;
  return *rest == '\0' || *rest == ';';
}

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
  entries_[c] = Entry{fd, std::move(peer), true, std::chrono::steady_clock::now() + limit_};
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
  it->second.deadline = std::chrono::steady_clock::now() + limit_;
}

void RequestDeadlines::Closed(MHD_Connection* c) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(c);
}

void RequestDeadlines::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    cv_.wait_for(lock, std::chrono::milliseconds(250));
    const auto now = std::chrono::steady_clock::now();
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
    Context* ctx = static_cast<Context*>(*con_cls);
    if (!ctx || *con_cls == &g_bad_target) {
      const bool bad_target = ctx != nullptr;
      ctx = new Context;
      *con_cls = ctx;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      ctx->peer = PeerAddressText(info ? info->client_addr : nullptr);
      return First(s, c, ctx, url, method, bad_target);
    }
    if (ctx->api) return Api(s, c, ctx, upload, upload_size);
    if (*upload_size > 0) {
      *upload_size = 0;  // a body sent with a static file request is dropped
      return MHD_YES;
    }
    // The request is complete: an answer queued now keeps the connection open.
    s->deadlines_.Received(c);
    if (ctx->state == Context::State::kAnswered) return MHD_YES;  // refused already
    ctx->state = Context::State::kAnswered;
    return Static(s, c, url, method);
  }

  static MHD_Result First(HttpServer* s, MHD_Connection* c, Context* ctx, const char* url,
                          const char* method, bool bad_target) {
    s->shares_.SetWaiting(reinterpret_cast<uintptr_t>(c), false);
    const std::string ambiguous = AmbiguousFraming(c);
    if (!ambiguous.empty()) {
      ctx->api = true;  // the body, if any, is dropped
      return QueueHostError(c, ctx, kErrBadRequest, "malformed request: " + ambiguous, true);
    }
    const char* host = Header(c, MHD_HTTP_HEADER_HOST);
    if (!host || !s->host_check_->HostAllowed(host))
      return QueueHostError(c, ctx, kErrForbiddenOrigin,
                            std::string("Host not allowed: ") + (host ? host : "(none)"));
    const char* origin = Header(c, MHD_HTTP_HEADER_ORIGIN);
    if (origin && !s->host_check_->OriginAllowed(origin))
      return QueueHostError(c, ctx, kErrForbiddenOrigin,
                            std::string("Origin not allowed: ") + origin);
    if (bad_target) {
      ctx->api = true;  // the body, if any, is dropped
      return QueueHostError(c, ctx, kErrBadRequest,
                            "malformed request: an encoded NUL or slash in the path");
    }
    ctx->route = RouteOf(url);
    if (ctx->route == Route::kNone) return MHD_YES;  // a static file, once complete
    ctx->api = true;
    if (ctx->route == Route::kAudit) {
      // Read only: GET, a session, no token (Host and Origin were checked above).
      if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return QueueHostError(c, ctx, kErrMethodNotAllowed,
                              std::string("method ") + method + " not allowed; use GET");
      return MHD_YES;
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0)
      return QueueHostError(c, ctx, kErrMethodNotAllowed,
                            std::string("method ") + method + " not allowed; use POST");
    if (!IsJsonContentType(Header(c, MHD_HTTP_HEADER_CONTENT_TYPE)))
      return QueueHostError(c, ctx, kErrContentType, "Content-Type must be application/json");
    if (const char* len = Header(c, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      const unsigned long long n = std::strtoull(len, nullptr, 10);
      if (n > s->options_.max_body) return TooLarge(s, c, ctx);
      ctx->body.reserve(n);
    }
    if ((ctx->route == Route::kEntry || ctx->route == Route::kPassword) && s->access_) {
      std::string message;
      if (const int code = s->access_->CheckCall(Header(c, MHD_HTTP_HEADER_COOKIE),
                                                 Header(c, kCsrfHeader), &message, &ctx->user))
        return QueueHostError(c, ctx, code, message);
    }
    return MHD_YES;
  }

  static MHD_Result Api(HttpServer* s, MHD_Connection* c, Context* ctx, const char* upload,
                        size_t* upload_size) {
    switch (ctx->state) {
      case Context::State::kAnswered:
        *upload_size = 0;
        return MHD_YES;
      case Context::State::kDropping: {
        const size_t n = *upload_size;
        *upload_size = 0;
        ctx->dropped += n;
        if (n == 0) return TooLarge(s, c, ctx);  // the body has ended
        if (ctx->dropped <= s->options_.max_body + kLingerMaxBytes) return MHD_YES;
        Log(LOG_INFO, "request from %s: a chunked body over %zu bytes; connection closed",
            ctx->peer.c_str(), s->options_.max_body + kLingerMaxBytes);
        return MHD_NO;
      }
      case Context::State::kReading:
        if (*upload_size > 0) {
          if (ctx->body.size() + *upload_size > s->options_.max_body) {
            // No length given in advance (chunked): the library takes no answer before
            // the body ends, so it is read on and dropped, within a bound.
            ctx->dropped = ctx->body.size() + *upload_size;
            *upload_size = 0;
            ctx->body.clear();
            ctx->body.shrink_to_fit();
            ctx->state = Context::State::kDropping;
            return MHD_YES;
          }
          ctx->body.append(upload, *upload_size);
          *upload_size = 0;
          return MHD_YES;
        }
        if (ctx->route != Route::kEntry) return Access(s, c, ctx);
        return Dispatch(s, c, ctx);
      case Context::State::kDispatched: {
        if (ctx->login) {  // resumed by a login worker
          ctx->state = Context::State::kAnswered;
          const AccessAnswer a = std::move(ctx->login->answer);
          ctx->login.reset();
          return QueueBody(c, a.status, a.body, false, &a);
        }
        // Resumed by the dispatcher: the answer is ready.
        Job& job = *ctx->job;
        if (job.dropped() || job.sent_directly()) return MHD_NO;  // shutting down, or answered
        ctx->state = Context::State::kAnswered;
        return QueueAnswer(c, job.answer(), job.answer().has_callback());
      }
    }
    return MHD_NO;
  }

  // 413 for a body over the limit, at once: the library reads no more of it and closes
  // the connection after the answer, which then lingers (LingeringClose).
  static MHD_Result TooLarge(HttpServer* s, MHD_Connection* c, Context* ctx) {
    ctx->linger = true;
    return QueueHostError(c, ctx, kErrTooLarge,
                          "body larger than " + std::to_string(s->options_.max_body) + " bytes",
                          true);
  }

  // Login, session, logout and password change.
  static MHD_Result Access(HttpServer* s, MHD_Connection* c, Context* ctx) {
    s->deadlines_.Received(c);
    const char* cookie = Header(c, MHD_HTTP_HEADER_COOKIE);
    AccessAnswer a;
    if (!s->access_ && ctx->route == Route::kPassword) {
      a = NoAccounts("no password to change: the host has no accounts");
    } else if (!s->access_) {
      // Open: no session to have; the page sees an empty token.
      a.body = ctx->route == Route::kLogout
                   ? SuccessBody(Json::Value())
                   : R"({"success":true,"data":{"csrf_token":"","idle_timeout_s":0}})";
    } else if (ctx->route == Route::kAudit) {
      a = s->access_ ? s->access_->ReadAudit(
                           cookie, MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "cursor"),
                           MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "limit"))
                     : NoAccounts("no audit trail: the host has no accounts");
    } else if (ctx->route == Route::kSession) {
      a = s->access_->Session(cookie);
    } else if (ctx->route == Route::kLogout) {
      a = s->access_->Logout(cookie, Header(c, kCsrfHeader), ctx->peer);
    } else {
      auto reply = std::make_shared<LoginReply>();
      ctx->login = reply;
      ctx->state = Context::State::kDispatched;
      MHD_suspend_connection(c);
      auto done = [reply, c, loop = &s->loop_](AccessAnswer answer) {
        reply->answer = std::move(answer);
        loop->Resume(c);
      };
      const bool now = ctx->route == Route::kPassword
                           ? s->access_->ChangePassword(ctx->body, ctx->peer, cookie, &a, done)
                           : s->access_->Login(ctx->body, ctx->peer, cookie, &a, done);
      explicit_bzero(ctx->body.data(), ctx->body.size());
      ctx->body.clear();
      if (!now) return MHD_YES;
      ctx->login.reset();
      s->loop_.Resume(c);
    }
    ctx->state = Context::State::kAnswered;
    return QueueBody(c, a.status, a.body, false, &a);
  }

  static MHD_Result Dispatch(HttpServer* s, MHD_Connection* c, Context* ctx) {
    s->deadlines_.Received(c);
    Envelope env;
    std::string message;
    if (const int code = ParseEnvelope(ctx->body, &env, &message))
      return QueueHostError(c, ctx, code, message);
    APIEntryFunc func = nullptr;
    if (const int code = s->modules_.Find(env.api, env.version, env.method, &func)) {
      const char* what = code == kErrUnknownApi       ? "unknown api: "
                         : code == kErrUnknownVersion ? "unknown version of api: "
                                                      : "unknown method of api: ";
      std::string name = env.api;
      if (code != kErrUnknownApi) name += " v" + std::to_string(env.version);
      if (code == kErrUnknownMethod) name += " " + env.method;
      return QueueHostError(c, ctx, code, what + name);
    }
    Log(LOG_DEBUG, "call from %s: %s v%d %s", ctx->peer.c_str(), env.api.c_str(), env.version,
        env.method.c_str());
    ctx->body.clear();
    ctx->body.shrink_to_fit();
    const MHD_ConnectionInfo* fd_info =
        MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    const int fd = fd_info ? fd_info->connect_fd : -1;
    const int drain_ms = s->options_.drain_timeout_ms;
    const bool plain = !IsTls(c);  // an answer written on the socket itself is plain text
    auto job = std::make_shared<Job>(
        func, std::move(env), ctx->peer,
        [c, fd, drain_ms, plain, audit = s->audit_, user = ctx->user, loop = &s->loop_](Job& j) {
          if (!j.dropped()) RecordCall(audit, user, j.remote_addr(), j.envelope(), j.answer());
          // A client that shut down its side meanwhile is answered here (see
          // SendAnswerDirectly); a callback then waits for that answer to drain.
          if (!j.dropped() && plain && PeerHalfClosed(fd)) {
            if (SendAnswerDirectly(fd, j.answer(), drain_ms))
              Log(LOG_INFO, "answered %s directly: it had closed its side",
                  j.remote_addr().c_str());
            j.set_sent_directly();
            if (j.answer().has_callback()) j.Complete(SendQueueWait(fd, drain_ms));
          }
          loop->Resume(c);
        });
    ctx->job = job;
    ctx->state = Context::State::kDispatched;
    unsigned retry = 0;
    switch (s->dispatcher_.Submit(
        job, [c] { MHD_suspend_connection(c); }, &retry)) {
      case Dispatcher::SubmitResult::kQueued:
        return MHD_YES;
      case Dispatcher::SubmitResult::kAddressFull:
      case Dispatcher::SubmitResult::kFull: {
        ctx->job.reset();
        ctx->state = Context::State::kAnswered;
        Log(LOG_WARNING, "call from %s refused: the call queue is full", ctx->peer.c_str());
        const Answer busy = BusyAnswer("the host is busy: too many calls waiting", retry);
        RecordCall(s->audit_, ctx->user, ctx->peer, job->envelope(), busy);
        return QueueAnswer(c, busy);
      }
      case Dispatcher::SubmitResult::kStopping:
        break;
    }
    ctx->job.reset();
    ctx->state = Context::State::kAnswered;
    return MHD_NO;
  }

  static MHD_Result Static(HttpServer* s, MHD_Connection* c, const char* url, const char* method) {
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
      return QueuePlain(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n");
    StaticFiles::File f = s->www_.Lookup(url);
    if (f.status == 301) {
      MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
      if (!r) return MHD_NO;
      MHD_add_response_header(r, MHD_HTTP_HEADER_LOCATION, f.location.c_str());
      return Queue(c, MHD_HTTP_MOVED_PERMANENTLY, r);
    }
    if (f.status == 403) return QueuePlain(c, MHD_HTTP_FORBIDDEN, "forbidden\n");
    if (f.status != 200) return QueuePlain(c, MHD_HTTP_NOT_FOUND, "not found\n");
    MHD_Response* r = FileResponse(f.fd, f.size);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, f.content_type);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(r, "Content-Security-Policy", kPageCsp);
    return Queue(c, MHD_HTTP_OK, r);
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
    if (ctx->linger && toe == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      const int copy = info ? fcntl(info->connect_fd, F_DUPFD_CLOEXEC, 0) : -1;
      if (copy >= 0) s->lingering_.Add(copy);
    }
    if (ctx->job && ctx->job->answer().has_callback()) {
      // The callback waits for the answer to leave the socket, on the dispatcher thread:
      // this thread serves every connection and does not wait.
      std::function<void()> wait_sent;
      if (toe == MHD_REQUEST_TERMINATED_COMPLETED_OK) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info) wait_sent = SendQueueWait(info->connect_fd, s->options_.drain_timeout_ms);
      } else if (!ctx->job->sent_directly()) {
        Log(LOG_WARNING, "answer to %s not sent (%d); running its callback", ctx->peer.c_str(),
            static_cast<int>(toe));
      }
      ctx->job->Complete(std::move(wait_sent));
    }
    delete ctx;
  }
};

HttpServer::HttpServer(const ModuleSet& modules, const StaticFiles& www, ServerOptions options)
    : modules_(modules),
      www_(www),
      options_(std::move(options)),
      dispatcher_(options_.queue),
      deadlines_(options_.request_timeout_s),
      shares_(options_.max_connections, options_.max_connections_per_ip),
      lingering_(kLingerMaxBytes, std::chrono::milliseconds(kLingerMaxMs)) {}

HttpServer::~HttpServer() { Stop(); }

int HttpServer::Start(std::string* error) {
  sockaddr_storage ss{};
  socklen_t ss_len = 0;
  // Driven by HttpLoop, not by a thread of the library's.
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  std::string addr = options_.listen_addr;
  if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']')
    addr = addr.substr(1, addr.size() - 2);
  if (options_.port > 65535) {
    *error = "port out of range: " + std::to_string(options_.port);
    return -1;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, addr.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(options_.port));
    ss_len = sizeof *v4;
  } else if (inet_pton(AF_INET6, addr.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(options_.port));
    ss_len = sizeof *v6;
    flags |= MHD_USE_IPv6;
  } else {
    *error = "not an IP address: " + options_.listen_addr;
    return -1;
  }
  // Bound here, so that the port is known before the first request comes in.
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  const int zero = 0;  // [::] takes IPv4 too (as mapped addresses), whatever bindv6only says
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      (ss.ss_family == AF_INET6 &&
       setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) ||
      bind(fd, reinterpret_cast<sockaddr*>(&ss), ss_len) != 0 || listen(fd, 512) != 0) {
    *error = "cannot listen on " + options_.listen_addr + " port " + std::to_string(options_.port) +
             ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return -1;
  }
  ss_len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &ss_len);
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    bound_port_ = ntohs(v6->sin6_port);
  } else {
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    bound_port_ = ntohs(v4->sin_port);
  }
  bound_addr_ = text;
  const bool tls = !options_.tls_cert.empty() && !options_.tls_key.empty();
  if (tls && !CheckTlsPriority(options_.tls_priority, error)) {
    close(fd);
    return -1;
  }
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

  deadlines_.Start();
  lingering_.Start();
  daemon_ = MHD_start_daemon(
      flags, 0, &ServerGlue::Accept, this, &ServerGlue::Access, this, MHD_OPTION_EXTERNAL_LOGGER,
      &MhdLog, nullptr, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT,
      options_.connection_timeout_s, MHD_OPTION_CONNECTION_LIMIT,
      options_.max_connections + ConnectionShares::kSpare, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      options_.connection_memory, MHD_OPTION_CONNECTION_MEMORY_INCREMENT, static_cast<size_t>(1024),
      MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_NOTIFY_COMPLETED, &ServerGlue::Completed, this,
      MHD_OPTION_NOTIFY_CONNECTION, &ServerGlue::Connection, this, MHD_OPTION_URI_LOG_CALLBACK,
      &ServerGlue::Target, this, MHD_OPTION_SIGPIPE_HANDLED_BY_APP, 1, MHD_OPTION_ARRAY,
      tls_options.data(), MHD_OPTION_END);
  std::string loop_error;
  if (daemon_ && loop_.Start(daemon_, &loop_error) != 0) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  if (!daemon_) {
    close(fd);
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
  int listen_fd = -1;
  loop_.WithLibrary([&] { listen_fd = MHD_quiesce_daemon(daemon_); });
  dispatcher_.Stop();            // every suspended connection is resumed now
  if (access_) access_->Stop();  // and every login waiting for a worker
  deadlines_.Stop();
  loop_.Stop();  // no thread runs the library from now on
  MHD_stop_daemon(daemon_);
  lingering_.Stop();
  if (listen_fd >= 0) close(listen_fd);
  daemon_ = nullptr;
  dispatcher_.Join();
}

}  // namespace kolvhost
