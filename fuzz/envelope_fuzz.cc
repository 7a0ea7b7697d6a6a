// SPDX-License-Identifier: Apache-2.0
// A request body through the host's strict envelope parser and the dispatcher's call
// into the real MAC clone module, over the fake system library: any body gets exactly
// one envelope back, and a registered callback runs.
#include <json/reader.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "dispatch.h"
#include "envelope.h"
#include "fake_kolvsys.h"
#include "kolv_webapi.h"
#include "log.h"
#include "syslog_capture.h"

extern "C" const APITableEntry* GetAPITable(void);

namespace {

APIEntryFunc Lookup(const kolvhost::Envelope& env) {
  for (const APITableEntry* row = GetAPITable(); row->apiName; ++row)
    if (env.api == row->apiName && env.version == row->version && env.method == row->methodName)
      return row->entryFunc;
  return nullptr;
}

// The fake system library as a DHCP WAN that is up, with an offer for any address.
void SetUpSys() {
  kolvfake::ResetSys();
  kolvfake::FakeSys& s = kolvfake::Sys();
  s.ifInfo.blActive = 1;
  for (int i = 0; i < 6; ++i) s.ifInfo.abHwAddr[i] = static_cast<uint8_t>(0x10 + i);
  s.dhcpTestEffect = [](NetCardInfo* card) {
    const uint8_t ip[4] = {10, 0, 0, 2};
    std::memcpy(card->abIPv4Addr, ip, sizeof ip);
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kolvhost::LogSetup(kolvhost::LogSink::kStderr, "fuzz", LOG_EMERG);  // quiet
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  SetUpSys();
  kolvfake::ClearLogs();
  kolvhost::Envelope env;
  std::string message;
  kolvhost::Answer answer;
  if (const int code = kolvhost::ParseEnvelope(body, &env, &message)) {
    answer = kolvhost::HostErrorAnswer(code, message);
  } else if (APIEntryFunc func = Lookup(env)) {
    answer = kolvhost::Invoke(func, env, "192.0.2.10");
  } else {
    return 0;
  }
  // One envelope: an object with a boolean "success".
  Json::Value v;
  std::istringstream in(answer.body);
  std::string errors;
  Json::CharReaderBuilder b;
  if (!Json::parseFromStream(b, in, &v, &errors) || !v.isObject() || !v["success"].isBool())
    abort();
  if (answer.has_callback()) answer.call->response.RunCallback();
  return 0;
}
