// SPDX-License-Identifier: Apache-2.0
#include "envelope.h"

#include <json/reader.h>
#include <json/writer.h>

#include <limits>
#include <memory>
#include <sstream>

namespace kolvhost {
namespace {

constexpr int kMaxDepth = 64;

// One strict reader a thread, made once: building one costs more than most parses.
Json::CharReader& StrictReader() {
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["strictRoot"] = false;  // the envelope checks for an object itself
    builder["allowComments"] = false;
    builder["allowSpecialFloats"] = false;
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    builder["stackLimit"] = kMaxDepth;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  return *reader;
}

// The sequence at `p` (`left` bytes on): its length, with `valid` set when it is a
// well-formed UTF-8 sequence (Unicode's table 3-7); else the length of its maximal
// subpart (the lead byte and the continuation bytes still right for it), at least 1.
size_t NextSequence(const unsigned char* p, size_t left, bool* valid) {
  const unsigned char b = p[0];
  *valid = b < 0x80;
  if (b < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // the bounds of the second byte
  if (b >= 0xc2 && b <= 0xdf) {
    n = 2;
  } else if (b >= 0xe0 && b <= 0xef) {
    n = 3;
    if (b == 0xe0) lo = 0xa0;  // no overlong form
    if (b == 0xed) hi = 0x9f;  // no surrogate
  } else if (b >= 0xf0 && b <= 0xf4) {
    n = 4;
    if (b == 0xf0) lo = 0x90;  // no overlong form
    if (b == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
  } else {
    return 1;
  }
  size_t i = 1;
  for (; i < n && i < left; ++i) {
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xbf;
    if (p[i] < l || p[i] > h) break;
  }
  *valid = i == n;
  return i;
}

bool ValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  bool valid = true;
  for (size_t i = 0; i < text.size() && valid;) i += NextSequence(p + i, text.size() - i, &valid);
  return valid;
}

bool AllValidUtf8(const Json::Value& v) {
  if (v.isString()) {
    const char *b = nullptr, *e = nullptr;
    return !v.getString(&b, &e) || ValidUtf8(std::string(b, e));
  }
  if (v.isObject()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (!ValidUtf8(it.name()) || !AllValidUtf8(*it)) return false;
  } else if (v.isArray()) {
    for (const Json::Value& item : v)
      if (!AllValidUtf8(item)) return false;
  }
  return true;
}

Json::Value RepairedUtf8(const Json::Value& v) {
  if (v.isString()) {
    const char *b = nullptr, *e = nullptr;
    return v.getString(&b, &e) ? Json::Value(ToValidUtf8(std::string(b, e))) : v;
  }
  if (v.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = v.begin(); it != v.end(); ++it) out[ToValidUtf8(it.name())] = RepairedUtf8(*it);
    return out;
  }
  if (v.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& item : v) out.append(RepairedUtf8(item));
    return out;
  }
  return v;
}

// One compact writer a thread and its stream, reused for every answer.
struct CompactWriter {
  CompactWriter() {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    writer.reset(builder.newStreamWriter());
  }
  // `prefix`, the JSON text of `value`, `suffix`.
  std::string Write(const char* prefix, const Json::Value& value, const char* suffix) {
    out.str(std::string());
    out.clear();
    out << prefix;
    if (AllValidUtf8(value))
      writer->write(value, &out);
    else
      writer->write(RepairedUtf8(value), &out);
    out << suffix;
    return out.str();
  }
  std::unique_ptr<Json::StreamWriter> writer;
  std::ostringstream out;
};

CompactWriter& Writer() {
  thread_local CompactWriter writer;
  return writer;
}

}  // namespace

int HostErrorStatus(int code) {
  switch (code) {
    case kErrBadJson:
    case kErrBadEnvelope:
    case kErrBadParams:
      return 400;
    case kErrUnknownApi:
    case kErrUnknownVersion:
    case kErrUnknownMethod:
      return 404;
    case kErrContentType:
      return 415;
    case kErrTooLarge:
      return 413;
    case kErrForbiddenOrigin:
      return 403;
    case kErrMethodNotAllowed:
      return 405;
    case kErrNoOutcome:
      return 500;
    case kErrBusy:
      return 503;
    case kErrBadRequest:
      return 400;
    case kErrNoSession:
    case kErrLoginFailed:
      return 401;
    case kErrBadCsrf:
      return 403;
    case kErrThrottled:
      return 429;
    case kErrLoginBusy:
      return 503;
    case kErrWeakPassword:
      return 400;
    case kErrNotSaved:
      return 500;
    default:
      return 200;
  }
}

bool ParseStrictJson(const std::string& text, Json::Value* out, std::string* message) {
  std::string errors;
  bool ok = false;
  try {
    ok = StrictReader().parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const std::exception& e) {  // nesting beyond the stack limit throws
    errors = e.what();
    ok = false;
  }
  if (!ok) {
    // "* Line 1, Column 8\n  Duplicate key: 'a'\n" -> "Line 1, Column 8: Duplicate key: 'a'"
    std::string text;
    for (size_t i = 0; i < errors.size(); ++i) {
      if (errors.compare(i, 2, "* ") == 0 && (i == 0 || errors[i - 1] == '\n')) {
        if (!text.empty()) text += "; ";
        ++i;
      } else if (errors[i] == '\n') {
        while (i + 1 < errors.size() && errors[i + 1] == ' ') ++i;
        if (i + 1 < errors.size() && errors[i + 1] != '*') text += ": ";
      } else {
        text += errors[i];
      }
    }
    *message = "body is not valid JSON: " + text;
  }
  return ok;
}

int ParseEnvelope(const std::string& body, Envelope* out, std::string* message) {
  Json::Value root;
  if (!ParseStrictJson(body, &root, message)) return kErrBadJson;
  if (!root.isObject()) {
    *message = "request must be a JSON object";
    return kErrBadEnvelope;
  }
  const Json::Value& fields = root;  // const: a missing member is not added
  const Json::Value& api = fields["api"];
  const Json::Value& version = fields["version"];
  const Json::Value& method = fields["method"];
  if (!api.isString()) {
    *message = "\"api\" must be a string";
    return kErrBadEnvelope;
  }
  // Integers only: 1.0 and "1" are refused.
  const bool integral = version.type() == Json::intValue || version.type() == Json::uintValue;
  if (!integral || !version.isInt()) {
    *message = "\"version\" must be an integer";
    return kErrBadEnvelope;
  }
  if (!method.isString()) {
    *message = "\"method\" must be a string";
    return kErrBadEnvelope;
  }
  Json::Value params(Json::objectValue);
  if (root.isMember("params")) {
    params = std::move(root["params"]);
    if (!params.isObject()) {
      *message = "\"params\" must be an object";
      return kErrBadParams;
    }
  }
  out->api = api.asString();
  out->version = version.asInt();
  out->method = method.asString();
  out->params = std::move(params);
  return 0;
}

std::string ToValidUtf8(const std::string& text) {
  if (ValidUtf8(text)) return text;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    bool valid = false;
    const size_t n = NextSequence(p + i, text.size() - i, &valid);
    if (valid)
      out.append(text, i, n);
    else
      out += "\xef\xbf\xbd";  // U+FFFD
    i += n;
  }
  return out;
}

std::string WriteJson(const Json::Value& value) { return Writer().Write("", value, ""); }

std::string SuccessBody(const Json::Value& data) {
  return Writer().Write("{\"success\":true,\"data\":", data, "}");
}

std::string ErrorBody(int code, const Json::Value& detail) {
  const std::string prefix =
      "{\"success\":false,\"error\":{\"code\":" + std::to_string(code) + ",\"detail\":";
  return Writer().Write(prefix.c_str(), detail, "}}");
}

}  // namespace kolvhost
