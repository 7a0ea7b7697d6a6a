// SPDX-License-Identifier: Apache-2.0
// The host's KOLV::APIRequest and KOLV::APIResponse.
#ifndef KOLV_HOST_API_OBJECTS_H_
#define KOLV_HOST_API_OBJECTS_H_

#include <kolv_webapi.h>

#include <string>

namespace kolvhost {

// The parameters of one call: the envelope's "params" object.
class HostRequest : public KOLV::APIRequest {
 public:
  explicit HostRequest(Json::Value params);
  bool HasParam(const std::string& name) const override;
  Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const override;

 private:
  Json::Value params_;
};

// Collects the outcome of one call. The first report wins, later ones are logged.
// After Seal() (the answer has been built) every report is logged only: that is what
// a registered callback reports once the response is gone.
class HostResponse : public KOLV::APIResponse {
 public:
  enum class Outcome { kNone, kSuccess, kError };

  // `what` names the call in log lines ("API vN METHOD").
  explicit HostResponse(std::string what);

  void SetSuccess(const Json::Value& data) override;
  void SetError(int code, const Json::Value& detail) override;
  void SetCallbackFunc(void (*func)(void*), void* arg) override;

  Outcome outcome() const { return outcome_; }
  const Json::Value& payload() const { return payload_; }  // data or detail
  int error_code() const { return code_; }
  bool has_callback() const { return callback_ != nullptr; }

  // The answer's body has been built: later reports are only logged.
  void Seal() { sealed_ = true; }

  // Runs the registered callback once (no-op when there is none or it ran).
  void RunCallback();

 private:
  std::string what_;
  Outcome outcome_ = Outcome::kNone;
  Json::Value payload_;
  int code_ = 0;
  bool sealed_ = false;
  void (*callback_)(void*) = nullptr;
  void* callback_arg_ = nullptr;
  bool in_callback_ = false;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_API_OBJECTS_H_
