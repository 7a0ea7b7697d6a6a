// SPDX-License-Identifier: Apache-2.0
// The JSON envelope of POST /webapi/entry: parsing a request body, writing answers.
#ifndef KOLV_HOST_ENVELOPE_H_
#define KOLV_HOST_ENVELOPE_H_

#include <json/value.h>

#include <cstdint>
#include <string>

namespace kolvhost {

// Errors of the host's own, each with its HTTP status (HostErrorStatus).
enum HostError : int {
  kErrBadJson = 4000,           // 400 body not valid JSON
  kErrBadEnvelope = 4001,       // 400 not an object, or api/version/method missing or mistyped
  kErrBadParams = 4002,         // 400 params not an object
  kErrUnknownApi = 4003,        // 404
  kErrUnknownVersion = 4004,    // 404
  kErrUnknownMethod = 4005,     // 404
  kErrContentType = 4006,       // 415 Content-Type not application/json
  kErrTooLarge = 4007,          // 413 body over the limit
  kErrForbiddenOrigin = 4008,   // 403 Host or Origin not allowed
  kErrMethodNotAllowed = 4009,  // 405 not POST
  kErrNoOutcome = 4010,         // 500 the module reported neither success nor error
  kErrBusy = 4011,              // 503 the call queue is full, or the call waited too long
  kErrBadRequest = 4012,        // 400 ambiguous framing (repeated Host or Content-Length)
  // Access (4020-4029).
  kErrNoSession = 4020,     // 401 no live session
  kErrBadCsrf = 4021,       // 403 X-KOLV-CSRF missing or not the session's token
  kErrLoginFailed = 4022,   // 401 wrong user name or password
  kErrThrottled = 4023,     // 429 too many failed logins: wait (Retry-After)
  kErrLoginBusy = 4024,     // 503 too many logins under way: try again (Retry-After)
  kErrWeakPassword = 4025,  // 400 the new password is refused by the policy
  kErrNotSaved = 4026,      // 500 the new password could not be saved
};

// The HTTP status that goes with a host error code.
int HostErrorStatus(int code);

// A request decoded from its body.
struct Envelope {
  std::string api;
  int32_t version = 0;
  std::string method;
  Json::Value params{Json::objectValue};  // an object; empty when the body had none
};

// Decodes `body` strictly (object root, no comments, no duplicate keys, no trailing
// data, bounded nesting). On success fills `out` and returns 0; else returns a host
// error code and sets `message` to a description for the client.
int ParseEnvelope(const std::string& body, Envelope* out, std::string* message);

// Parses `text` as one strict JSON value (same rules, any root) into `out`. Returns
// false with `message` set when it is not.
bool ParseStrictJson(const std::string& text, Json::Value* out, std::string* message);

// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD, one for each maximal
// subpart as Unicode counts them (so a lead byte never takes the byte after it along).
std::string ToValidUtf8(const std::string& text);

// Compact JSON text of a value; every string and member name in it is made valid
// UTF-8 first (ToValidUtf8), as the writer would otherwise read past a broken sequence.
// So do SuccessBody and ErrorBody.
std::string WriteJson(const Json::Value& value);

// {"success": true, "data": <data>}
std::string SuccessBody(const Json::Value& data);

// {"success": false, "error": {"code": <code>, "detail": <detail>}}
std::string ErrorBody(int code, const Json::Value& detail);

}  // namespace kolvhost

#endif  // KOLV_HOST_ENVELOPE_H_
