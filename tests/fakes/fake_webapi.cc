// SPDX-License-Identifier: Apache-2.0
#include "fake_webapi.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <memory>
#include <sstream>

namespace kolvfake {

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text << ": " << errors;
  return value;
}

RecordingRequest::RecordingRequest(const std::string& text) : params(ParseJson(text)) {
  EXPECT_TRUE(params.isObject()) << text;
}

bool RecordingRequest::HasParam(const std::string& name) const {
  calls.push_back("HasParam " + name);
  return params.isMember(name);
}

Json::Value RecordingRequest::GetParam(const std::string& name,
                                       const Json::Value& defaultValue) const {
  std::string call = "GetParam " + name;
  if (!defaultValue.isNull()) call += " default=" + JsonText(defaultValue);
  calls.push_back(call);
  return params.isMember(name) ? params[name] : defaultValue;
}

RecordingResponse::~RecordingResponse() {
  for (const Report& r : reports)
    if (r.kind == Report::kCallback && !ran_) ADD_FAILURE() << "a registered callback never ran";
}

void RecordingResponse::SetSuccess(const Json::Value& data) {
  (running_ ? late : reports).push_back({Report::kSuccess, 0, data, nullptr, nullptr});
  if (onReport) onReport();
}

void RecordingResponse::SetError(int code, const Json::Value& detail) {
  (running_ ? late : reports).push_back({Report::kError, code, detail, nullptr, nullptr});
  if (onReport) onReport();
}

void RecordingResponse::SetCallbackFunc(void (*func)(void*), void* arg) {
  (running_ ? late : reports).push_back({Report::kCallback, 0, Json::Value(), func, arg});
}

namespace {
std::vector<std::string> TextsOf(const std::vector<RecordingResponse::Report>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) {
    switch (r.kind) {
      case RecordingResponse::Report::kSuccess:
        out.push_back("success " + JsonText(r.payload));
        break;
      case RecordingResponse::Report::kError:
        out.push_back("error " + std::to_string(r.code) + " " + JsonText(r.payload));
        break;
      case RecordingResponse::Report::kCallback:
        out.push_back("callback");
        break;
    }
  }
  return out;
}
}  // namespace

std::vector<std::string> RecordingResponse::Texts() const { return TextsOf(reports); }

std::vector<std::string> RecordingResponse::LateTexts() const { return TextsOf(late); }

bool RecordingResponse::RunCallback() {
  if (ran_) return false;
  for (const Report& r : reports) {
    if (r.kind != Report::kCallback) continue;
    ran_ = true;
    running_ = true;
    r.func(r.arg);
    running_ = false;
    return true;
  }
  return false;
}

}  // namespace kolvfake
