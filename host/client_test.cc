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

struct ClientCase {
  const char* name;
  std::vector<std::string> args;  // after the target options
  int exit_code;
  std::string out{};  // a part of stdout
};

class ClientTest : public ::testing::TestWithParam<ClientCase> {
 protected:
  static void SetUpTestSuite() {
    host_ = new kolvtest::HostProcess;
    ASSERT_TRUE(host_->Start({"--modules", KOLV_TEST_MODULE_DIR})) << host_->log();
  }
  static void TearDownTestSuite() {
    const int status = host_->Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << host_->log();
    delete host_;
  }
  static kolvtest::HostProcess* host_;
};
kolvtest::HostProcess* ClientTest::host_ = nullptr;

// Each case runs against the host (--url) and in-process (--module): same answers.
TEST_P(ClientTest, AnswersAlikeOverHttpAndInProcess) {
  for (bool in_process : {false, true}) {
    SCOPED_TRACE(in_process ? "--module" : "--url");
    std::vector<std::string> argv = {KOLV_WEBAPI};
    if (in_process) {
      argv.insert(argv.end(), {"--module", kModule});
    } else {
      argv.insert(argv.end(), {"--url", host_->url()});
    }
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    std::string out, err;
    EXPECT_EQ(kolvtest::Run(argv, &out, &err), GetParam().exit_code) << err;
    EXPECT_THAT(out, HasSubstr(GetParam().out)) << err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ClientTest,
    ::testing::Values(
        ClientCase{.name = "Success",
                   .args = {"call", "Test.Host", "1", "echo", R"({"value":"x"})"},
                   .exit_code = 0,
                   .out = "{\n  \"data\" : \n  {\n    \"has_value\" : true,\n    \"value\" : "
                          "\"x\"\n  },\n  \"success\" : true\n}\n"},
        ClientCase{.name = "NoParams",
                   .args = {"call", "Test.Host", "1", "echo"},
                   .exit_code = 0,
                   .out = "\"has_value\" : false"},
        ClientCase{
            .name = "ModuleError",
            .args = {"call", "Test.Host", "1", "fail", R"({"code":4302,"detail":"enabled"})"},
            .exit_code = 1,
            .out = "\"code\" : 4302,\n    \"detail\" : \"enabled\""},
        ClientCase{.name = "UnknownMethod",
                   .args = {"call", "Test.Host", "1", "nope"},
                   .exit_code = 1,
                   .out = "\"code\" : 4005"},
        ClientCase{.name = "UnknownVersion",
                   .args = {"call", "Test.Host", "9", "echo"},
                   .exit_code = 1,
                   .out = "\"code\" : 4004"},
        ClientCase{.name = "NoOutcome",
                   .args = {"call", "Test.Host", "1", "nothing"},
                   .exit_code = 1,
                   .out = "\"code\" : 4010"},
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
  EXPECT_EQ(kolvtest::Run({KOLV_WEBAPI, "--module", kModule, "call", "Test.Host", "1", "deferred",
                           R"({"file":"/dev/stdout"})"},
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
