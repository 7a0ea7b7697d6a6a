// SPDX-License-Identifier: Apache-2.0
// The switch watch's records and its time rule, on temporary files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "switch_watch.h"
#include "temp_dir.h"

namespace {

class SwitchRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kolvtest::MakeTempDir("switch-record");
    ASSERT_FALSE(dir_.empty()) << std::strerror(errno);
  }
  void TearDown() override { ASSERT_TRUE(kolvtest::RemoveTree(dir_)); }
  void Put(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  std::string dir_;
};

TEST_F(SwitchRecordTest, RecordsComeBackAsWritten) {
  kolvsys::SwitchRecord rec;
  rec.result = KOLV_SWITCH_REVERTED;
  const uint8_t from[6] = {0x02, 0x6b, 0x6f, 0, 0, 0x10}, to[6] = {0x02, 0x6b, 0x6f, 0, 0, 0xa1};
  std::memcpy(rec.from, from, 6);
  std::memcpy(rec.to, to, 6);
  rec.clone = "a \"value\"\nwith\\ escapes";
  rec.clone_stored = true;
  rec.started = 1700000000;
  rec.since = 1700000001;
  rec.deadline = 1700000046;
  rec.ended = 1700000046;
  rec.reason = "no DHCP lease for 02:6b:6f:00:00:a1 on eth0 within 45 s after the switch";
  // The folder is made when missing.
  const std::string path = dir_ + "/state/switch.eth0";
  ASSERT_EQ(kolvsys::WriteSwitchRecord(path, rec), 0);
  kolvsys::SwitchRecord back;
  ASSERT_EQ(kolvsys::ReadSwitchRecord(path, &back), 0);
  EXPECT_EQ(back.result, rec.result);
  EXPECT_EQ(std::memcmp(back.from, from, 6), 0);
  EXPECT_EQ(std::memcmp(back.to, to, 6), 0);
  EXPECT_EQ(back.clone, rec.clone);
  EXPECT_TRUE(back.clone_stored);
  EXPECT_EQ(back.started, rec.started);
  EXPECT_EQ(back.since, rec.since);
  EXPECT_EQ(back.deadline, rec.deadline);
  EXPECT_EQ(back.ended, rec.ended);
  EXPECT_EQ(back.reason, rec.reason);

  kolvsys::Snapshot snap;
  std::memcpy(snap.mac, from, 6);
  snap.clone = "";
  snap.stored = false;
  snap.time = 1700000000;
  ASSERT_EQ(kolvsys::WriteSnapshot(dir_ + "/preswitch.eth0", snap), 0);
  EXPECT_EQ(kolvtest::ReadFile(dir_ + "/preswitch.eth0"),
            "hwaddr=\"02:6b:6f:00:00:10\"\nclone=\"\"\nstored=\"0\"\ntime=\"1700000000\"\n");
  kolvsys::Snapshot snap_back;
  ASSERT_EQ(kolvsys::ReadSnapshot(dir_ + "/preswitch.eth0", &snap_back), 0);
  EXPECT_EQ(std::memcmp(snap_back.mac, from, 6), 0);
  EXPECT_FALSE(snap_back.stored);
  EXPECT_EQ(snap_back.time, 1700000000);
}

TEST_F(SwitchRecordTest, BadRecordsAreRefused) {
  const std::string good =
      "result=\"watching\"\nfrom=\"02:6b:6f:00:00:10\"\nto=\"02:6b:6f:00:00:a1\"\nclone=\"\"\n"
      "clone_stored=\"0\"\nstarted=\"100\"\nsince=\"100\"\ndeadline=\"145\"\nended=\"0\"\n"
      "reason=\"\"\n";
  kolvsys::SwitchRecord rec;
  Put("good", good);
  ASSERT_EQ(kolvsys::ReadSwitchRecord(dir_ + "/good", &rec), 0);
  EXPECT_EQ(rec.result, KOLV_SWITCH_WATCHING);
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"result=\"watching\"", "result=\"done\""},
      {"from=\"02:6b:6f:00:00:10\"", "from=\"026b6f000010\""},
      {"to=\"02:6b:6f:00:00:a1\"", "to=\"02:6b:6f:00:00\""},
      {"clone_stored=\"0\"", "clone_stored=\"yes\""},
      {"started=\"100\"", "started=\"-1\""},
      {"since=\"100\"", "since=\"\""},
      {"deadline=\"145\"", "deadline=\"99\""},  // before `since`
      {"ended=\"0\"\n", ""},
  };
  for (const auto& [from, to] : bad) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    Put("bad", text);
    EXPECT_EQ(kolvsys::ReadSwitchRecord(dir_ + "/bad", &rec), -EBADMSG) << to;
  }
  Put("empty", "");
  EXPECT_EQ(kolvsys::ReadSwitchRecord(dir_ + "/empty", &rec), -EBADMSG);
  EXPECT_EQ(kolvsys::ReadSwitchRecord(dir_ + "/none", &rec), -ENOENT);
  kolvsys::Snapshot snap;
  Put("snap", "hwaddr=\"02:6b:6f:00:00:10\"\nclone=\"\"\nstored=\"2\"\ntime=\"1\"\n");
  EXPECT_EQ(kolvsys::ReadSnapshot(dir_ + "/snap", &snap), -EBADMSG);
  EXPECT_EQ(kolvsys::ReadSnapshot(dir_ + "/none", &snap), -ENOENT);
}

TEST(WatchTimeTest, TimeLeftByTheWallClock) {
  struct Case {
    int64_t since, deadline, now, left;
  };
  const std::vector<Case> cases = {
      {1000, 1045, 1000, 45},                                                // just begun
      {1000, 1045, 1030, 15}, {1000, 1045, 1045, 0}, {1000, 1045, 5000, 0},  // long past
      {1000, 1045, 999, 45},  // clock behind the start (no real-time clock): all of it
      {1000, 1045, 10, 45},   {1000, 1000, 1000, 0},  // a watch of no length
  };
  for (const Case& c : cases) {
    kolvsys::SwitchRecord rec;
    rec.started = rec.since = c.since;
    rec.deadline = c.deadline;
    EXPECT_EQ(kolvsys::WatchSecondsLeft(rec, c.now), c.left)
        << "since " << c.since << ", deadline " << c.deadline << ", now " << c.now;
  }
}

}  // namespace
