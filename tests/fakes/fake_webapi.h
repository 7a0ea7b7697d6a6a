// SPDX-License-Identifier: Apache-2.0
// A host's request and response for tests: parameters as JSON values, and every report
// a module makes, kept in order.
#ifndef KOLV_TESTS_FAKES_FAKE_WEBAPI_H_
#define KOLV_TESTS_FAKES_FAKE_WEBAPI_H_

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

#include "kolv_webapi.h"

namespace kolvfake {

// Compact JSON text of a value ("null", "\"ifname\"", "{\"a\":1}").
std::string JsonText(const Json::Value& value);

// Parses JSON text; the test fails on bad text.
Json::Value ParseJson(const std::string& text);

class RecordingRequest : public KOLV::APIRequest {
 public:
  // `params` is a JSON object (text), e.g. R"({"ifname": "eth0"})".
  explicit RecordingRequest(const std::string& params = "{}");

  bool HasParam(const std::string& name) const override;
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const override;

  Json::Value params;
  // "HasParam NAME" and "GetParam NAME" (with " default=JSON" when it is not null).
  mutable std::vector<std::string> calls;
};

class RecordingResponse : public KOLV::APIResponse {
 public:
  struct Report {
    enum Kind { kSuccess, kError, kCallback } kind;
    int code;             // kError
    Json::Value payload;  // kSuccess, kError
    void (*func)(void*);  // kCallback
    void* arg;            // kCallback
  };

  RecordingResponse() = default;
  RecordingResponse(const RecordingResponse&) = delete;
  RecordingResponse& operator=(const RecordingResponse&) = delete;
  // Fails the test when a registered callback was never run: a host always runs it.
  ~RecordingResponse() override;

  void SetSuccess(const Json::Value& data) override;
  void SetError(int code, const Json::Value& detail) override;
  void SetCallbackFunc(void (*func)(void*), void* arg) override;

  // The reports in order, as text: "success JSON", "error CODE JSON", "callback".
  std::vector<std::string> Texts() const;
  // The same for the reports made while the callback ran.
  std::vector<std::string> LateTexts() const;

  // Runs the registered callback, as a host does after sending the answer. Reports made
  // while it runs are kept apart in `late`. False when there is none to run.
  bool RunCallback();

  std::vector<Report> reports;
  std::vector<Report> late;        // reports made by the callback
  std::function<void()> onReport;  // runs after each report is recorded

 private:
  bool running_ = false;
  bool ran_ = false;
};

}  // namespace kolvfake

#endif  // KOLV_TESTS_FAKES_FAKE_WEBAPI_H_
