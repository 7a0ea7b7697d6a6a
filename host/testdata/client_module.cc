// SPDX-License-Identifier: Apache-2.0
// A web API module for the client's tests: "Test.Client" v1, whose `set` answers as a
// module that changes settings does (null, or the redirect payload, now or after a
// callback).
#include <json/value.h>

#include "kolv_webapi.h"

namespace {

// params: "change" (bool): false answers null (nothing changed), true the redirect
// payload; "later" (bool): the change is made by a callback after the answer;
// "ip" (string): an address for the payload's ip_list.
void Set(KOLV::APIRequest* req, KOLV::APIResponse* resp) {
  if (!req->GetParam("change", Json::Value(false)).asBool()) {
    resp->SetSuccess(Json::Value());
    return;
  }
  if (req->GetParam("later", Json::Value(false)).asBool())
    resp->SetCallbackFunc([](void*) {}, nullptr);
  Json::Value data(Json::objectValue);
  data["redirect"] = true;
  data["secure"] = false;
  data["port"] = "";
  data["auth_key"] = req->GetParam("auth_key", Json::Value("")).asString();
  data["ip_list"] = Json::Value(Json::arrayValue);
  if (req->HasParam("ip")) data["ip_list"].append(req->GetParam("ip", Json::Value("")));
  resp->SetSuccess(data);
}

const APITableEntry kTable[] = {
    {"Test.Client", 1, "set", Set},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const APITableEntry* GetAPITable() {
  return kTable;
}
