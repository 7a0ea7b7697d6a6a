// SPDX-License-Identifier: Apache-2.0
#include "api_objects.h"

#include <gtest/gtest.h>

#include "dispatch.h"

namespace kolvhost {
namespace {

TEST(HostRequestTest, ReadsTheParamsObject) {
  Json::Value params(Json::objectValue);
  params["ifname"] = "eth0";
  params["none"] = Json::Value();
  HostRequest req(params);
  EXPECT_TRUE(req.HasParam("ifname"));
  EXPECT_TRUE(req.HasParam("none"));  // present, even though null
  EXPECT_FALSE(req.HasParam("mac"));
  EXPECT_EQ(req.GetParam("ifname", Json::Value()), Json::Value("eth0"));
  EXPECT_EQ(req.GetParam("mac", Json::Value(7)), Json::Value(7));
}

TEST(HostResponseTest, FirstReportWins) {
  HostResponse r("t");
  EXPECT_EQ(r.outcome(), HostResponse::Outcome::kNone);
  r.SetError(4300, Json::Value());
  r.SetError(4302, Json::Value("ifname"));
  r.SetSuccess(Json::Value(1));
  EXPECT_EQ(r.outcome(), HostResponse::Outcome::kError);
  EXPECT_EQ(r.error_code(), 4300);
  EXPECT_TRUE(r.payload().isNull());
}

TEST(HostResponseTest, KeepsItsOwnCopyOfThePayload) {
  HostResponse r("t");
  {
    Json::Value data(Json::objectValue);
    data["mac"] = "021122334455";
    r.SetSuccess(data);
  }
  EXPECT_EQ(r.payload()["mac"], Json::Value("021122334455"));
}

int g_runs = 0;
HostResponse* g_response = nullptr;
void CountingCallback(void* arg) {
  ++g_runs;
  *static_cast<int*>(arg) += 1;
  g_response->SetError(4300, Json::Value());           // logged only
  g_response->SetCallbackFunc(CountingCallback, arg);  // ignored
}

TEST(HostResponseTest, CallbackRunsOnceAndItsReportsChangeNothing) {
  HostResponse r("t");
  g_response = &r;
  g_runs = 0;
  int arg = 0;
  r.SetSuccess(Json::Value("ok"));
  r.SetCallbackFunc(CountingCallback, &arg);
  r.Seal();
  r.RunCallback();
  r.RunCallback();
  EXPECT_EQ(g_runs, 1);
  EXPECT_EQ(arg, 1);
  EXPECT_EQ(r.outcome(), HostResponse::Outcome::kSuccess);
  EXPECT_EQ(r.payload(), Json::Value("ok"));
  EXPECT_FALSE(r.has_callback());
}

void Registers(KOLV::APIRequest*, KOLV::APIResponse* resp) {
  resp->SetCallbackFunc(CountingCallback, nullptr);
  resp->SetSuccess(Json::Value());
}
void SetsNothing(KOLV::APIRequest*, KOLV::APIResponse*) {}

TEST(InvokeTest, BuildsTheEnvelopeAndKeepsTheCallback) {
  Envelope env;
  env.api = "A";
  env.version = 1;
  env.method = "m";
  Answer a = Invoke(Registers, env, "192.0.2.7");
  EXPECT_EQ(a.host_error, 0);
  EXPECT_EQ(a.body, R"({"success":true,"data":null})");
  EXPECT_TRUE(a.has_callback());
  ASSERT_TRUE(a.call);
  EXPECT_STREQ(getenv("REMOTE_ADDR"), "192.0.2.7");
  Answer none = Invoke(SetsNothing, env, "");
  EXPECT_EQ(none.host_error, kErrNoOutcome);
  EXPECT_FALSE(none.has_callback());
  EXPECT_EQ(none.body,
            R"({"success":false,"error":{"code":4010,"detail":"the module reported no outcome"}})");
}

}  // namespace
}  // namespace kolvhost
