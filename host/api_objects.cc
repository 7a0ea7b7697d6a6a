// SPDX-License-Identifier: Apache-2.0
#include "api_objects.h"

#include <utility>

#include "envelope.h"
#include "log.h"

namespace kolvhost {

HostRequest::HostRequest(Json::Value params) : params_(std::move(params)) {}

bool HostRequest::HasParam(const std::string& name) const {
  return params_.isObject() && params_.isMember(name);
}

Json::Value HostRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
  if (!params_.isObject()) return defaultValue;
  return params_.get(name, defaultValue);
}

HostResponse::HostResponse(std::string what) : what_(std::move(what)) {}

void HostResponse::SetSuccess(const Json::Value& data) {
  if (sealed_) {
    Log(LOG_INFO, "%s: reported success after its answer was sent: %s", what_.c_str(),
        WriteJson(data).c_str());
    return;
  }
  if (outcome_ != Outcome::kNone) {
    Log(LOG_DEBUG, "%s: later report of success ignored", what_.c_str());
    return;
  }
  outcome_ = Outcome::kSuccess;
  payload_ = data;
}

void HostResponse::SetError(int code, const Json::Value& detail) {
  if (sealed_) {
    Log(LOG_WARNING, "%s: reported error %d after its answer was sent: %s", what_.c_str(), code,
        WriteJson(detail).c_str());
    return;
  }
  if (outcome_ != Outcome::kNone) {
    Log(LOG_DEBUG, "%s: later report of error %d ignored", what_.c_str(), code);
    return;
  }
  outcome_ = Outcome::kError;
  code_ = code;
  payload_ = detail;
}

void HostResponse::SetCallbackFunc(void (*func)(void*), void* arg) {
  if (sealed_) {
    Log(LOG_WARNING, "%s: callback registered after its answer was sent: ignored", what_.c_str());
    return;
  }
  if (callback_ && func)
    Log(LOG_WARNING, "%s: callback registered twice, the last one runs", what_.c_str());
  callback_ = func;
  callback_arg_ = arg;
}

void HostResponse::RunCallback() {
  if (!callback_ || in_callback_) return;
  void (*func)(void*) = callback_;
  void* arg = callback_arg_;
  callback_ = nullptr;
  in_callback_ = true;
  sealed_ = true;
  try {
    func(arg);
  } catch (const std::exception& e) {
    Log(LOG_ERR, "%s: callback raised an exception: %s", what_.c_str(), e.what());
  } catch (...) {
    Log(LOG_ERR, "%s: callback raised an exception", what_.c_str());
  }
  in_callback_ = false;
}

}  // namespace kolvhost
