// SPDX-License-Identifier: Apache-2.0
// The stages of one request, in the order it meets them: its framing and its Host and
// Origin (CheckFraming), its route (RouteRequest), the session of a call (CheckAccess),
// its body (ReadBody), the call or the access step it asks for (Dispatch) and the
// answer once the connection is resumed (AnswerResumed); a static file is served by
// ServeStatic once complete. Each stage reads the request from the library and queues
// its answer there; http_server.cc calls them from the library's callbacks and owns the
// connection's bookkeeping, suspending and resuming it through RequestEnv.
#ifndef KOLV_HOST_REQUEST_H_
#define KOLV_HOST_REQUEST_H_

#include <microhttpd.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "access.h"
#include "audit.h"
#include "clock.h"
#include "dispatch.h"
#include "host_check.h"
#include "module_loader.h"
#include "static_files.h"

namespace kolvhost {

// What the stages use of the server that runs them; set up by HttpServer before it
// serves, read only meanwhile.
struct RequestEnv {
  const ModuleSet* modules = nullptr;
  const StaticFiles* www = nullptr;
  const HostCheck* host_check = nullptr;
  AccessControl* access = nullptr;  // null: calls are open
  AuditLog* audit = nullptr;        // null: no audit trail
  Dispatcher* dispatcher = nullptr;
  SteadyClock clock;         // the bound of an answer written on the socket itself
  size_t max_body = 0;       // bytes of a request body
  size_t max_dropped = 0;    // bytes of a chunked body over max_body read and dropped
  int drain_timeout_ms = 0;  // wait for the send queue before a callback
  // The connection's adapter: suspends it (polling thread) and resumes it (any thread).
  std::function<void(MHD_Connection*)> suspend, resume;
};

// The paths of the API; any other path is a static file.
enum class Route { kNone, kEntry, kLogin, kSession, kLogout, kPassword, kAudit };

// A login or password change answered from a worker thread.
struct LoginReply {
  AccessAnswer answer;
};

// The state of one request, from its headers to the library's completion notice.
struct Context {
  // kDropping: a chunked body over the limit, read on and dropped until it ends.
  enum class State { kReading, kDropping, kDispatched, kAnswered } state = State::kReading;
  bool api = false;  // an API route (or a refusal whose body is dropped)
  Route route = Route::kNone;
  std::shared_ptr<LoginReply> login;
  bool linger = false;  // answered before its body was read: closed lingering
  size_t dropped = 0;   // bytes of a chunked body over the limit
  std::string body;
  std::string peer;
  std::string user;  // of the session a call came in
  std::shared_ptr<Job> job;
};

// Each stage returns what the library's handler returns when the stage ends the
// handler's work for now (an answer queued, a refusal, or a static file to be served
// once complete), and nothing when the request goes on to the next stage.
using StageResult = std::optional<MHD_Result>;

// At the headers: framing that two parsers could read differently (a repeated Host or
// Content-Length, or Content-Length with Transfer-Encoding; answered 400 and closed),
// Host and Origin (403), then a raw target refused by the library's target callback
// (`bad_target`; 400).
StageResult CheckFraming(const RequestEnv& env, MHD_Connection* c, Context* ctx, bool bad_target);

// The route of `url` and what it takes: the method (405), for a POST route the
// Content-Type (415) and a declared length within the limit (413, lingering). A path
// that is no route ends here too: a static file, served once complete.
StageResult RouteRequest(const RequestEnv& env, MHD_Connection* c, Context* ctx, const char* url,
                         const char* method);

// A call or a password change needs a live session and its token (401, 403), checked
// with the headers, before any body byte is read.
StageResult CheckAccess(const RequestEnv& env, MHD_Connection* c, Context* ctx);

// A piece of an API route's body, `*upload_size` bytes at `upload` (taken: set to 0).
// Nothing once the body has ended whole within the limit: on to Dispatch. A chunked
// body over the limit is read on and dropped, then answered 413 (or the connection
// closed past env.max_dropped).
StageResult ReadBody(const RequestEnv& env, MHD_Connection* c, Context* ctx, const char* upload,
                     size_t* upload_size);

// The body is complete: a login, session, logout, password change or audit read is
// served (a password check suspends the connection for a worker thread), a call's
// envelope checked (4000-4005) and the call queued for the dispatcher, the connection
// suspended (503/4011 at once when the queue is full).
MHD_Result Dispatch(const RequestEnv& env, MHD_Connection* c, Context* ctx);

// The connection was resumed: the answer of the login worker or of the dispatcher is
// queued; MHD_NO when there is none to send (the host stopping, or the answer written
// on the socket already).
MHD_Result AnswerResumed(MHD_Connection* c, Context* ctx);

// A static file for GET or HEAD of `url` (405 for another method, 301 for a folder
// without its slash, 403, 404).
MHD_Result ServeStatic(const RequestEnv& env, MHD_Connection* c, const char* url,
                       const char* method);

// The one report that a call's answer is done (Job::Complete), for an answer with a
// callback, made once: when the answer was written on the socket itself, else at the
// library's completion notice. `fd` is the connection's socket when the answer went
// out on it: the callback then waits for its send queue to drain, on a duplicate, at
// most env.drain_timeout_ms; -1 when it was not sent (no wait).
void CompleteCall(const RequestEnv& env, Job& job, int fd);

// True when connection `c` is served over TLS.
bool IsTls(MHD_Connection* c);

}  // namespace kolvhost

#endif  // KOLV_HOST_REQUEST_H_
