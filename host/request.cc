// SPDX-License-Identifier: Apache-2.0
#include "request.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "envelope.h"
#include "log.h"
#include "tls_policy.h"
#include "unique_fd.h"

namespace kolvhost {
namespace {

using kolv::UniqueFd;

constexpr const char* kEntryPath = "/webapi/entry";

Route RouteOf(const char* url) {
  if (std::strcmp(url, kEntryPath) == 0) return Route::kEntry;
  if (std::strcmp(url, "/webapi/login") == 0) return Route::kLogin;
  if (std::strcmp(url, "/webapi/session") == 0) return Route::kSession;
  if (std::strcmp(url, "/webapi/logout") == 0) return Route::kLogout;
  if (std::strcmp(url, "/webapi/password") == 0) return Route::kPassword;
  if (std::strcmp(url, "/webapi/audit") == 0) return Route::kAudit;
  return Route::kNone;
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
bool SendAnswerDirectly(const SteadyClock& clock, int fd, const Answer& a, int timeout_ms) {
  const int status = HttpStatus(a);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                    "\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                    "X-Content-Type-Options: nosniff\r\nX-Frame-Options: " +
                    kFrameOptions + "\r\nContent-Security-Policy: " + kDefaultCsp + "\r\n";
  if (a.retry_after_s > 0) out += "Retry-After: " + std::to_string(a.retry_after_s) + "\r\n";
  out +=
      "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
  const auto deadline = clock() + std::chrono::milliseconds(timeout_ms);
  size_t off = 0;
  while (off < out.size()) {
    const ssize_t n = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock());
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
bool WaitSendQueueDrained(const SteadyClock& clock, int fd, int timeout_ms) {
  const auto deadline = clock() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    struct tcp_info info {};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE)
      return true;  // nothing left that could still be sent
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) return true;
    if (clock() >= deadline) return false;
    usleep(1000);
  }
}

// The wait for an answer to leave connection socket `fd` before its callback runs (see
// Job::Complete): on a duplicate of the socket, as the library closes the connection
// meanwhile, bounded by `timeout_ms`. Empty when the socket cannot be duplicated.
std::function<void()> SendQueueWait(const SteadyClock& clock, int fd, int timeout_ms) {
  auto socket = std::make_shared<const UniqueFd>(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!socket->valid()) return nullptr;
  return [clock, socket, timeout_ms] {
    if (!WaitSendQueueDrained(clock, socket->get(), timeout_ms))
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
// Larger ones are sent from the descriptor.
MHD_Response* FileResponse(UniqueFd fd, off_t size) {
  constexpr off_t kInlineMax = 64 * 1024;
  if (size <= kInlineMax) {
    char* buf = static_cast<char*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
    size_t len = 0;
    while (buf && len < static_cast<size_t>(size)) {
      const ssize_t n = read(fd.get(), buf + len, static_cast<size_t>(size) - len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // an error or a file cut meanwhile: what was read
      len += static_cast<size_t>(n);
    }
    fd.reset();
    if (!buf) return nullptr;
    MHD_Response* r = MHD_create_response_from_buffer(len, buf, MHD_RESPMEM_MUST_FREE);
    if (!r) std::free(buf);
    return r;
  }
  MHD_Response* r = MHD_create_response_from_fd(static_cast<uint64_t>(size), fd.get());
  if (r) fd.release();  // the response's now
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

// 413 for a body over the limit, at once: the library reads no more of it and closes
// the connection after the answer, which then lingers (LingeringClose).
MHD_Result TooLarge(const RequestEnv& env, MHD_Connection* c, Context* ctx) {
  ctx->linger = true;
  return QueueHostError(c, ctx, kErrTooLarge,
                        "body larger than " + std::to_string(env.max_body) + " bytes", true);
}

// Login, session, logout, password change and the audit trail.
MHD_Result DispatchAccess(const RequestEnv& env, MHD_Connection* c, Context* ctx) {
  const char* cookie = Header(c, MHD_HTTP_HEADER_COOKIE);
  AccessAnswer a;
  if (!env.access && ctx->route == Route::kPassword) {
    a = NoAccounts("no password to change: the host has no accounts");
  } else if (!env.access) {
    // Open: no session to have; the page sees an empty token.
    a.body = ctx->route == Route::kLogout
                 ? SuccessBody(Json::Value())
                 : R"({"success":true,"data":{"csrf_token":"","idle_timeout_s":0}})";
  } else if (ctx->route == Route::kAudit) {
    a = env.access->ReadAudit(cookie,
                              MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "cursor"),
                              MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "limit"));
  } else if (ctx->route == Route::kSession) {
    a = env.access->Session(cookie);
  } else if (ctx->route == Route::kLogout) {
    a = env.access->Logout(cookie, Header(c, kCsrfHeader), ctx->peer);
  } else {
    auto reply = std::make_shared<LoginReply>();
    ctx->login = reply;
    ctx->state = Context::State::kDispatched;
    env.suspend(c);
    auto done = [reply, c, resume = env.resume](AccessAnswer answer) {
      reply->answer = std::move(answer);
      resume(c);
    };
    const bool now = ctx->route == Route::kPassword
                         ? env.access->ChangePassword(ctx->body, ctx->peer, cookie, &a, done)
                         : env.access->Login(ctx->body, ctx->peer, cookie, &a, done);
    explicit_bzero(ctx->body.data(), ctx->body.size());
    ctx->body.clear();
    if (!now) return MHD_YES;
    ctx->login.reset();
    env.resume(c);
  }
  ctx->state = Context::State::kAnswered;
  return QueueBody(c, a.status, a.body, false, &a);
}

// A call: the envelope checked and looked up, then queued for the dispatcher with the
// connection suspended.
MHD_Result DispatchCall(const RequestEnv& env, MHD_Connection* c, Context* ctx) {
  Envelope call;
  std::string message;
  if (const int code = ParseEnvelope(ctx->body, &call, &message))
    return QueueHostError(c, ctx, code, message);
  APIEntryFunc func = nullptr;
  if (const int code = env.modules->Find(call.api, call.version, call.method, &func)) {
    const char* what = code == kErrUnknownApi       ? "unknown api: "
                       : code == kErrUnknownVersion ? "unknown version of api: "
                                                    : "unknown method of api: ";
    std::string name = call.api;
    if (code != kErrUnknownApi) name += " v" + std::to_string(call.version);
    if (code == kErrUnknownMethod) name += " " + call.method;
    return QueueHostError(c, ctx, code, what + name);
  }
  Log(LOG_DEBUG, "call from %s: %s v%d %s", ctx->peer.c_str(), call.api.c_str(), call.version,
      call.method.c_str());
  ctx->body.clear();
  ctx->body.shrink_to_fit();
  const MHD_ConnectionInfo* fd_info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
  const int fd = fd_info ? fd_info->connect_fd : -1;
  const bool plain = !IsTls(c);  // an answer written on the socket itself is plain text
  auto job = std::make_shared<Job>(
      func, std::move(call), ctx->peer, [c, fd, plain, &env, user = ctx->user](Job& j) {
        if (!j.dropped()) RecordCall(env.audit, user, j.remote_addr(), j.envelope(), j.answer());
        // A client that shut down its side meanwhile is answered here (see
        // SendAnswerDirectly); a callback then waits for that answer to drain.
        if (!j.dropped() && plain && PeerHalfClosed(fd)) {
          if (SendAnswerDirectly(env.clock, fd, j.answer(), env.drain_timeout_ms))
            Log(LOG_INFO, "answered %s directly: it had closed its side", j.remote_addr().c_str());
          j.set_sent_directly();
          CompleteCall(env, j, fd);
        }
        env.resume(c);
      });
  ctx->job = job;
  ctx->state = Context::State::kDispatched;
  unsigned retry = 0;
  switch (env.dispatcher->Submit(
      job, [&env, c] { env.suspend(c); }, &retry)) {
    case Dispatcher::SubmitResult::kQueued:
      return MHD_YES;
    case Dispatcher::SubmitResult::kAddressFull:
    case Dispatcher::SubmitResult::kFull: {
      ctx->job.reset();
      ctx->state = Context::State::kAnswered;
      Log(LOG_WARNING, "call from %s refused: the call queue is full", ctx->peer.c_str());
      const Answer busy = BusyAnswer("the host is busy: too many calls waiting", retry);
      RecordCall(env.audit, ctx->user, ctx->peer, job->envelope(), busy);
      return QueueAnswer(c, busy);
    }
    case Dispatcher::SubmitResult::kStopping:
      break;
  }
  ctx->job.reset();
  ctx->state = Context::State::kAnswered;
  return MHD_NO;
}

}  // namespace

// True when connection `c` is served over TLS.
bool IsTls(MHD_Connection* c) {
  const MHD_ConnectionInfo* d = MHD_get_connection_info(c, MHD_CONNECTION_INFO_DAEMON);
  const MHD_DaemonInfo* f = d ? MHD_get_daemon_info(d->daemon, MHD_DAEMON_INFO_FLAGS) : nullptr;
  return f && (f->flags & MHD_USE_TLS) != 0;
}

StageResult CheckFraming(const RequestEnv& env, MHD_Connection* c, Context* ctx, bool bad_target) {
  const std::string ambiguous = AmbiguousFraming(c);
  if (!ambiguous.empty()) {
    ctx->api = true;  // the body, if any, is dropped
    return QueueHostError(c, ctx, kErrBadRequest, "malformed request: " + ambiguous, true);
  }
  const char* host = Header(c, MHD_HTTP_HEADER_HOST);
  if (!host || !env.host_check->HostAllowed(host))
    return QueueHostError(c, ctx, kErrForbiddenOrigin,
                          std::string("Host not allowed: ") + (host ? host : "(none)"));
  const char* origin = Header(c, MHD_HTTP_HEADER_ORIGIN);
  if (origin && !env.host_check->OriginAllowed(origin))
    return QueueHostError(c, ctx, kErrForbiddenOrigin,
                          std::string("Origin not allowed: ") + origin);
  if (bad_target) {
    ctx->api = true;  // the body, if any, is dropped
    return QueueHostError(c, ctx, kErrBadRequest,
                          "malformed request: an encoded NUL or slash in the path");
  }
  return std::nullopt;
}

StageResult RouteRequest(const RequestEnv& env, MHD_Connection* c, Context* ctx, const char* url,
                         const char* method) {
  ctx->route = RouteOf(url);
  if (ctx->route == Route::kNone) return MHD_YES;  // a static file, once complete
  ctx->api = true;
  if (ctx->route == Route::kAudit) {
    // Read only: GET, a session, no token (Host and Origin were checked before).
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
    if (n > env.max_body) return TooLarge(env, c, ctx);
    ctx->body.reserve(n);
  }
  return std::nullopt;
}

StageResult CheckAccess(const RequestEnv& env, MHD_Connection* c, Context* ctx) {
  if ((ctx->route != Route::kEntry && ctx->route != Route::kPassword) || !env.access)
    return std::nullopt;
  std::string message;
  if (const int code = env.access->CheckCall(Header(c, MHD_HTTP_HEADER_COOKIE),
                                             Header(c, kCsrfHeader), &message, &ctx->user))
    return QueueHostError(c, ctx, code, message);
  return std::nullopt;
}

StageResult ReadBody(const RequestEnv& env, MHD_Connection* c, Context* ctx, const char* upload,
                     size_t* upload_size) {
  switch (ctx->state) {
    case Context::State::kAnswered:
    case Context::State::kDispatched:  // a resumed one is AnswerResumed's, not here
      *upload_size = 0;
      return MHD_YES;
    case Context::State::kDropping: {
      const size_t n = *upload_size;
      *upload_size = 0;
      ctx->dropped += n;
      if (n == 0) return TooLarge(env, c, ctx);  // the body has ended
      if (ctx->dropped <= env.max_dropped) return MHD_YES;
      Log(LOG_INFO, "request from %s: a chunked body over %zu bytes; connection closed",
          ctx->peer.c_str(), env.max_dropped);
      return MHD_NO;
    }
    case Context::State::kReading:
      if (*upload_size == 0) return std::nullopt;  // the body is complete
      if (ctx->body.size() + *upload_size > env.max_body) {
        // No length given in advance (chunked): the library takes no answer before the
        // body ends, so it is read on and dropped, within a bound.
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
  return MHD_NO;
}

MHD_Result Dispatch(const RequestEnv& env, MHD_Connection* c, Context* ctx) {
  return ctx->route == Route::kEntry ? DispatchCall(env, c, ctx) : DispatchAccess(env, c, ctx);
}

MHD_Result AnswerResumed(MHD_Connection* c, Context* ctx) {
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

MHD_Result ServeStatic(const RequestEnv& env, MHD_Connection* c, const char* url,
                       const char* method) {
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    return QueuePlain(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n");
  StaticFiles::File f = env.www->Lookup(url);
  if (f.status == 301) {
    MHD_Response* r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_LOCATION, f.location.c_str());
    return Queue(c, MHD_HTTP_MOVED_PERMANENTLY, r);
  }
  if (f.status == 403) return QueuePlain(c, MHD_HTTP_FORBIDDEN, "forbidden\n");
  if (f.status != 200) return QueuePlain(c, MHD_HTTP_NOT_FOUND, "not found\n");
  MHD_Response* r = FileResponse(UniqueFd(f.fd), f.size);
  if (!r) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, f.content_type);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
  MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(r, "Content-Security-Policy", kPageCsp);
  return Queue(c, MHD_HTTP_OK, r);
}

void CompleteCall(const RequestEnv& env, Job& job, int fd) {
  if (!job.answer().has_callback()) return;
  // The callback waits for the answer to leave the socket, on the dispatcher thread:
  // the polling thread serves every connection and does not wait.
  job.Complete(fd >= 0 ? SendQueueWait(env.clock, fd, env.drain_timeout_ms) : nullptr);
}

}  // namespace kolvhost
