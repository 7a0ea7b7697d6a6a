// SPDX-License-Identifier: Apache-2.0
// The audit trail's file: the chain across rotation, what the verifier finds, a torn
// last record, and SIGKILL at any moment of a writer.
#include "audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>

#include "envelope.h"
#include "test_support.h"

namespace kolvhost {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

AuditEvent Event(int i) {
  AuditEvent e;
  e.user = "admin";
  e.addr = "10.0.0." + std::to_string(i % 250);
  e.api = "KOLV.Core.Network.MACClone";
  e.method = "set";
  e.params["ifname"] = "eth" + std::to_string(i);
  e.params["mac"] = "001122334455";
  e.params["auth"]["password"] = "hunter2 never kept";
  e.params["csrf_token"] = "f00d";
  e.code = i % 3 ? 0 : 4302;
  return e;
}

class AuditTest : public ::testing::Test {
 protected:
  std::string Verify(bool* ok) {
    std::string summary, error;
    *ok = VerifyAuditFile(path_, &summary, &error);
    return *ok ? summary : error;
  }
  void Rewrite(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  kolvtest::TempDir dir_;
  const std::string path_ = dir_.path() + "/audit.log";
};

TEST_F(AuditTest, RecordsChainAcrossRotationAndTheVerifierFindsAChange) {
  {
    AuditLog log;
    log.set_syslog(false);
    std::string error;
    ASSERT_TRUE(log.Open(path_, 4096, &error)) << error;
    for (int i = 1; i <= 60; ++i) ASSERT_TRUE(log.Record(Event(i)));
    uint64_t next = 0;
    const std::vector<Json::Value> newest = log.Read(0, 5, &next);
    ASSERT_EQ(newest.size(), 5u);
    EXPECT_EQ(newest.front()["seq"].asUInt64(), 56u);
    EXPECT_EQ(next, 60u);
    const std::vector<Json::Value> after = log.Read(50, 3, &next);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after.front()["seq"].asUInt64(), 51u);
    EXPECT_EQ(next, 53u);
    EXPECT_EQ(after[0]["params"]["auth"]["password"].asString(), "(hidden)");
    EXPECT_EQ(after[0]["params"]["csrf_token"].asString(), "(hidden)");
    EXPECT_EQ(after[0]["params"]["mac"].asString(), "001122334455");
  }
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 4096);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = kolvtest::ReadFile(path_), older = kolvtest::ReadFile(path_ + ".1");
  ASSERT_NE(older, "");  // rotated, one older file kept
  EXPECT_THAT(text + older, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, ::testing::StartsWith("{\"seq\":"));
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "(\\{\"seq\":[0-9]+,\"time\":\"[0-9-]+T[0-9:.]+Z\",\"user\":\"admin\","
                        "\"addr\":\"[0-9.]+\",\"api\":\"[A-Za-z.]+\",\"method\":\"set\","
                        "\"params\":\\{.*\\},\"code\":[0-9]+,\"prev\":\"[0-9a-f]{64}\"\\}\n)+"));
  bool ok = false;
  EXPECT_THAT(Verify(&ok), HasSubstr("the chain is whole"));
  EXPECT_TRUE(ok);

  // One byte flipped in the third record of the file: the fourth no longer chains.
  std::vector<std::string> lines;
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(text.substr(pos, nl - pos));
  ASSERT_GE(lines.size(), 5u);
  Json::Value third, fourth;
  std::string message;
  ASSERT_TRUE(ParseStrictJson(lines[2], &third, &message));
  ASSERT_TRUE(ParseStrictJson(lines[3], &fourth, &message));
  std::string flipped = text;
  flipped[text.find(lines[2]) + lines[2].find("admin")] = 'b';
  Rewrite(flipped);
  EXPECT_THAT(Verify(&ok), HasSubstr("line 4, record " + fourth["seq"].asString() +
                                     ": its prev is not the SHA-256 of the record before it"));
  EXPECT_FALSE(ok);
  // A record taken out.
  std::string removed = text;
  removed.erase(text.find(lines[2]), lines[2].size() + 1);
  Rewrite(removed);
  EXPECT_THAT(Verify(&ok),
              HasSubstr("line 3, record " + fourth["seq"].asString() + ": follows record " +
                        std::to_string(third["seq"].asUInt64() - 1)));
  EXPECT_FALSE(ok);
  // The first record's link changed: it no longer chains to the older file's last.
  std::string first = text;
  const size_t digit = text.find("\"prev\":\"") + 8;
  first[digit] = first[digit] == '0' ? '1' : '0';
  Rewrite(first);
  EXPECT_THAT(Verify(&ok), HasSubstr("line 1, record"));
  EXPECT_FALSE(ok);
}

TEST_F(AuditTest, ATornLastRecordIsCutAtTheNextStartAndNeverTaken) {
  {
    AuditLog log;
    log.set_syslog(false);
    std::string error;
    ASSERT_TRUE(log.Open(path_, 1 << 20, &error)) << error;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(log.Record(Event(i)));
  }
  const std::string whole = kolvtest::ReadFile(path_);
  std::ofstream(path_, std::ios::app) << "{\"seq\":4,\"time\":\"2026";
  bool ok = true;
  EXPECT_THAT(Verify(&ok), HasSubstr("a torn last record after record 3"));
  EXPECT_FALSE(ok);
  AuditLog log;
  log.set_syslog(false);
  std::string error;
  ASSERT_TRUE(log.Open(path_, 1 << 20, &error)) << error;
  EXPECT_EQ(kolvtest::ReadFile(path_), whole);
  ASSERT_TRUE(log.Record(Event(4)));
  EXPECT_THAT(Verify(&ok), HasSubstr("4 records (1 to 4), the chain is whole"));
  EXPECT_TRUE(ok);
}

// A child writes records without pause and is killed at random moments, rotation
// included; after each kill the next start cuts what was torn and the chain holds.
TEST_F(AuditTest, TheChainHoldsAfterSigkillAtAnyMoment) {
  std::mt19937 random(std::random_device{}());
  const std::string bulk(1500, 'x');  // records of some 1.7 KiB, so a write can be cut
  for (int round = 0; round < 25; ++round) {
    struct stat before {};
    stat(path_.c_str(), &before);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AuditLog log;
      log.set_syslog(false);
      std::string error;
      if (!log.Open(path_, 32 * 1024, &error)) _exit(2);
      for (int i = 0;; ++i) {
        AuditEvent e = Event(i);
        e.params["bulk"] = bulk;
        if (!log.Record(e)) _exit(3);
      }
    }
    // Wait for it to write (the file changes), then kill it a little later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      struct stat now {};
      if (stat(path_.c_str(), &now) == 0 &&
          (now.st_size != before.st_size || now.st_ino != before.st_ino))
        break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer wrote nothing";
      usleep(200);
    }
    usleep(std::uniform_int_distribution<int>(0, 20000)(random));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;
    AuditLog reopened;
    reopened.set_syslog(false);
    std::string error, summary;
    ASSERT_TRUE(reopened.Open(path_, 32 * 1024, &error)) << error;
    EXPECT_TRUE(VerifyAuditFile(path_, &summary, &error)) << "round " << round << ": " << error;
    if (access((path_ + ".1").c_str(), F_OK) == 0) {
      EXPECT_TRUE(VerifyAuditFile(path_ + ".1", &summary, &error)) << round << ": " << error;
    }
  }
}

TEST(AuditParamsTest, HidesSecretsAndKeepsTheRest) {
  Json::Value p;
  p["ifname"] = "eth1";
  p["Password"] = "a";
  p["list"].append(Json::Value(Json::objectValue));
  p["list"][0]["apiKey"] = "b";
  p["session_cookie"] = "c";
  const Json::Value out = AuditParams(p);
  EXPECT_EQ(
      WriteJson(out),
      R"j({"Password":"(hidden)","ifname":"eth1","list":[{"apiKey":"(hidden)"}],"session_cookie":"(hidden)"})j");
  Json::Value big;
  big["x"] = std::string(5000, 'y');
  EXPECT_EQ(WriteJson(AuditParams(big)), R"j({"(not kept)":"5008 bytes"})j");
  EXPECT_TRUE(IsReadOnlyMethod("KOLV.Core.Network.MACClone", "get"));
  EXPECT_TRUE(IsReadOnlyMethod("KOLV.Core.Network.Status", "log"));
  EXPECT_TRUE(IsReadOnlyMethod("KOLV.Core.Network.Status", "neighbours"));
  EXPECT_FALSE(IsReadOnlyMethod("KOLV.Core.Network.MACClone", "set"));
  EXPECT_FALSE(IsReadOnlyMethod("Test.Host", "get"));
}

}  // namespace
}  // namespace kolvhost
