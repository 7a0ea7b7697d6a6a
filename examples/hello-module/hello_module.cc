// SPDX-License-Identifier: Apache-2.0
// A minimal web API module: "KOLV.Example.Hello" version 1, method "greet".
//
//   {"api": "KOLV.Example.Hello", "version": 1, "method": "greet", "params": {"name": "router"}}
//   -> {"success": true, "data": {"greeting": "Hello, router"}}
//
// A missing or non-string "name" is refused with 4302 and the parameter's name.
#include <kolv_webapi.h>

namespace {

void Greet(KOLV::APIRequest* req, KOLV::APIResponse* resp) {
  const Json::Value name = req->GetParam("name", Json::Value());
  if (!name.isString()) {
    resp->SetError(KOLV_ERR_BAD_PARAM, Json::Value("name"));
    return;
  }
  Json::Value data(Json::objectValue);
  data["greeting"] = "Hello, " + name.asString();
  resp->SetSuccess(data);
}

const APITableEntry kTable[] = {
    {"KOLV.Example.Hello", 1, "greet", Greet},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

// The one symbol the host looks up (KOLV_API_TABLE_SYMBOL).
extern "C" __attribute__((visibility("default"))) const APITableEntry* GetAPITable() {
  return kTable;
}
