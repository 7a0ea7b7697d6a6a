// SPDX-License-Identifier: Apache-2.0
// kolv-webapi against a running host and in-process with --module.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "test_support.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kModule = std::string(KOLV_TEST_MODULE_DIR) + "/libwebapi-Test.so";
const std::string kClientModule =
    std::string(KOLV_TEST_CLIENT_MODULE_DIR) + "/libwebapi-TestClient.so";

struct ClientCase {
  const char* name;
  std::vector<std::string> args;  // after the target options
  int exit_code;
  std::string out{};    // stdout, all of it
  std::string err{};    // a part of stderr
  bool client = false;  // against the Test.Client module (else Test.Host)
};

class ClientTest : public ::testing::TestWithParam<ClientCase> {
 protected:
  static void SetUpTestSuite() {
    host_ = new kolvtest::HostProcess;
    ASSERT_TRUE(host_->Start({"--modules", KOLV_TEST_MODULE_DIR})) << host_->log();
    client_host_ = new kolvtest::HostProcess;
    ASSERT_TRUE(client_host_->Start({"--modules", KOLV_TEST_CLIENT_MODULE_DIR}))
        << client_host_->log();
  }
  static void TearDownTestSuite() {
    for (auto** h : {&host_, &client_host_}) {
      const int status = (*h)->Stop();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (*h)->log();
      delete *h;
      *h = nullptr;
    }
  }
  static kolvtest::HostProcess* host_;
  static kolvtest::HostProcess* client_host_;
};
kolvtest::HostProcess* ClientTest::host_ = nullptr;
kolvtest::HostProcess* ClientTest::client_host_ = nullptr;

// Each case runs against the host (--url) and in-process (--module): same output.
TEST_P(ClientTest, AnswersAlikeOverHttpAndInProcess) {
  const ClientCase& c = GetParam();
  for (bool in_process : {false, true}) {
    SCOPED_TRACE(in_process ? "--module" : "--url");
    std::vector<std::string> argv = {KOLV_WEBAPI};
    if (in_process) {
      argv.insert(argv.end(), {"--module", c.client ? kClientModule : kModule});
    } else {
      argv.insert(argv.end(), {"--url", (c.client ? client_host_ : host_)->url()});
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out, err;
    EXPECT_EQ(kolvtest::Run(argv, &out, &err), c.exit_code) << err;
    if (c.exit_code != 2) {
      EXPECT_EQ(out, c.out) << err;
    }
    EXPECT_THAT(err, HasSubstr(c.err));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ClientTest,
    ::testing::Values(
        // Answers in words: "name: value" lines, nested members indented.
        ClientCase{.name = "Success",
                   .args = {"call", "Test.Host", "1", "echo", R"({"value":"x"})"},
                   .exit_code = 0,
                   .out = "has_value: true\nvalue: x\n"},
        ClientCase{.name = "NoParams",
                   .args = {"call", "Test.Host", "1", "echo"},
                   .exit_code = 0,
                   .out = "has_value: false\nvalue: none\n"},
        ClientCase{
            .name = "Nested",
            .args = {"call", "Test.Host", "1", "echo",
                     R"({"value":{"a":[1,{"b":null,"c":[]}],"s":" x","t":"a\nb","e":{}}})"},
            .exit_code = 0,
            .out = "has_value: true\nvalue:\n  a:\n    - 1\n    - b: none\n      c: (no items)\n"
                   "  e: (nothing)\n  s: \" x\"\n  t: \"a\\nb\"\n"},
        ClientCase{.name = "SuccessJson",
                   .args = {"--json", "call", "Test.Host", "1", "echo", R"({"value":"x"})"},
                   .exit_code = 0,
                   .out = "{\n  \"data\" : \n  {\n    \"has_value\" : true,\n    \"value\" : "
                          "\"x\"\n  },\n  \"success\" : true\n}\n"},
        // Errors in words with their code, on stderr.
        ClientCase{
            .name = "ModuleError",
            .args = {"call", "Test.Host", "1", "fail", R"({"code":4302,"detail":"enabled"})"},
            .exit_code = 1,
            .err =
                "kolv-webapi: error 4302: a parameter is missing or of the wrong type: enabled\n"},
        ClientCase{.name = "ModuleFailed",
                   .args = {"call", "Test.Host", "1", "fail", R"({"code":4300})"},
                   .exit_code = 1,
                   .err = "kolv-webapi: error 4300: the operation failed (the appliance's log "
                          "says why)\n"},
        ClientCase{
            .name = "ModuleErrorJson",
            .args = {"--json", "call", "Test.Host", "1", "fail",
                     R"({"code":4302,"detail":"enabled"})"},
            .exit_code = 1,
            .out = "{\n  \"error\" : \n  {\n    \"code\" : 4302,\n    \"detail\" : \"enabled\"\n  "
                   "},\n  \"success\" : false\n}\n"},
        ClientCase{.name = "UnknownMethod",
                   .args = {"call", "Test.Host", "1", "nope"},
                   .exit_code = 1,
                   .err = "kolv-webapi: error 4005: the API has no such method (the host says: "},
        ClientCase{.name = "UnknownVersion",
                   .args = {"call", "Test.Host", "9", "echo"},
                   .exit_code = 1,
                   .err = "kolv-webapi: error 4004: the host serves no such version of this API"},
        ClientCase{.name = "NoOutcome",
                   .args = {"call", "Test.Host", "1", "nothing"},
                   .exit_code = 1,
                   .err = "kolv-webapi: error 4010: the module gave no answer"},
        // What a set did.
        ClientCase{.name = "SetNoChange",
                   .args = {"call", "Test.Client", "1", "set", R"({"ifname":"eth0"})"},
                   .exit_code = 0,
                   .out = "no change\n",
                   .client = true},
        ClientCase{
            .name = "SetApplied",
            .args = {"call", "Test.Client", "1", "set", R"({"ifname":"eth1","change":true})"},
            .exit_code = 0,
            .out = "applied\n",
            .client = true},
        ClientCase{.name = "SetAppliedAfterTheAnswer",
                   .args = {"call", "Test.Client", "1", "set",
                            R"({"ifname":"eth0","change":true,"later":true})"},
                   .exit_code = 0,
                   .out = "applied; eth0 switches after this answer\n",
                   .client = true},
        // The payload's key is never shown; an address to move to is.
        ClientCase{.name = "SetAppliedElsewhere",
                   .args = {"call", "Test.Client", "1", "set",
                            R"({"change":true,"auth_key":"k3y-s3cret","ip":"192.168.9.1"})"},
                   .exit_code = 0,
                   .out = "applied; the appliance is reached at 192.168.9.1 from now on\n",
                   .client = true},
        ClientCase{
            .name = "SetJson",
            .args = {"--json", "call", "Test.Client", "1", "set", R"({"change":true})"},
            .exit_code = 0,
            .out = "{\n  \"data\" : \n  {\n    \"auth_key\" : \"\",\n    \"ip_list\" : [],\n    "
                   "\"port\" : \"\",\n    \"redirect\" : true,\n    \"secure\" : false\n  },\n  "
                   "\"success\" : true\n}\n",
            .client = true},
        ClientCase{.name = "ParamsNotObject",
                   .args = {"call", "Test.Host", "1", "echo", "[1]"},
                   .exit_code = 2},
        ClientCase{.name = "ParamsNotJson",
                   .args = {"call", "Test.Host", "1", "echo", "{"},
                   .exit_code = 2},
        ClientCase{.name = "VersionNotNumber",
                   .args = {"call", "Test.Host", "v1", "echo"},
                   .exit_code = 2},
        ClientCase{.name = "MissingMethod", .args = {"call", "Test.Host", "1"}, .exit_code = 2},
        ClientCase{
            .name = "UnknownCommand", .args = {"get", "Test.Host", "1", "echo"}, .exit_code = 2}),
    [](const ::testing::TestParamInfo<ClientCase>& i) { return std::string(i.param.name); });

TEST(ClientInProcessTest, RunsTheCallbackAfterPrintingTheAnswer) {
  std::string out, err;
  EXPECT_EQ(kolvtest::Run({KOLV_WEBAPI, "--module", kModule, "--json", "call", "Test.Host", "1",
                           "deferred", R"({"file":"/dev/stdout"})"},
                          &out, &err),
            0);
  EXPECT_THAT(out, StartsWith("{\n  \"data\" : \n  {\n    \"pad\" : \"\",\n    \"seq\" : 1\n  },\n "
                              " \"success\" : true\n}\n1 callback "));
  EXPECT_THAT(err,
              HasSubstr(R"(reported error 4300 after its answer was sent: "from the callback")"));
}

TEST(ClientInProcessTest, ListsTheTableAndRefusesABadModule) {
  std::string out, err;
  EXPECT_EQ(kolvtest::Run({KOLV_WEBAPI, "--module", kModule, "list"}, &out), 0);
  EXPECT_THAT(out, HasSubstr("Test.Host 1 echo\nTest.Host 1 fail\n"));
  EXPECT_EQ(kolvtest::Run({KOLV_WEBAPI, "--module",
                           std::string(KOLV_TEST_MODULE_DIR) + "/libwebapi-TestBadNullFunc.so",
                           "call", "Test.NullFunc", "1", "m"},
                          &out, &err),
            3);
  EXPECT_THAT(err, HasSubstr("table row 1: entry function missing"));
}

TEST(ClientHttpTest, NoHostIsAFailure) {
  kolvtest::HostProcess host;  // take a free port, then let it go
  ASSERT_TRUE(host.Start({}));
  const std::string url = host.url();
  host.Stop();
  std::string out, err;
  EXPECT_EQ(
      kolvtest::Run({KOLV_WEBAPI, "--url", url, "call", "Test.Host", "1", "echo"}, &out, &err), 3);
  EXPECT_THAT(err, HasSubstr("connect to server"));
}

}  // namespace
