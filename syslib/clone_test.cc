// SPDX-License-Identifier: Apache-2.0
// The clone facts against the MAC clone module itself: for each interface name, the
// factory MAC file that the module's LoadData opens and the text it takes, the clone key
// it reads and its value. The handler is linked with this library; its interface
// look-up is wrapped at link time, so any name reaches the factory file step.
#include "clone.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_webapi.h"
#include "kolv_sys_status.h"
#include "kvcache.h"
#include "kvcache_testing.h"
#include "macclone_handler.h"
#include "sandbox.h"
#include "syslog_capture.h"

// The handler's load step (the module names this class its friend).
class MACCloneHandlerPeer {
 public:
  explicit MACCloneHandlerPeer(MACCloneHandler& h) : h_(h) {}
  int LoadData() { return h_.LoadData(); }
  std::string& ifname() { return h_._strIfname; }
  const std::string& macOrig() const { return h_._strMACOrig; }
  const std::string& macOld() const { return h_._strMACOld; }
  bool enabledOld() const { return h_._blEnabledMACCloneOld; }

 private:
  MACCloneHandler& h_;
};

// Every interface exists for the module here.
extern "C" int __wrap_KOLVNetIFGetInfoEx(const char*, int, NetCardInfo* info) {
  std::memset(info, 0, sizeof *info);
  return 0;
}

namespace {

const std::string kKernel = "/proc/sys/kernel";

// What the module's LoadData did for one name.
struct ModuleLoad {
  int rc = 0;
  std::string open_error;   // the path of an "open PATH error" line
  bool read_error = false;  // a "read PATH error" line: the text is not 12 characters
  bool key_error = false;   // the clone key could not be read
  std::string factory;      // the text it read (kept only when 12 characters)
  std::string clone;        // the clone value it read ("" when off)
};

ModuleLoad Load(const std::string& ifname) {
  kolvfake::ClearLogs();
  kolvfake::RecordingRequest request("{}");
  kolvfake::RecordingResponse response;
  MACCloneHandler handler(&request, &response);
  MACCloneHandlerPeer peer(handler);
  peer.ifname() = ifname;
  ModuleLoad out;
  out.rc = peer.LoadData();
  for (const std::string& line : kolvfake::LogTexts("macclone_handler.cpp")) {
    if (line.rfind("open ", 0) == 0 && line.size() > 11)
      out.open_error = line.substr(5, line.size() - 11);
    else if (line.rfind("read ", 0) == 0)
      out.read_error = true;
    else if (line.rfind("Failed to get the clone status", 0) == 0)
      out.key_error = true;
    else
      ADD_FAILURE() << "unexpected module line: " << line;
  }
  const bool read = out.open_error.empty() && !out.read_error;
  out.factory = read ? peer.macOrig() : "";
  out.clone = peer.enabledOld() ? peer.macOld() : "";
  return out;
}

class CloneFactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KOLV_REQUIRE_SANDBOX();
    kolvtest::MakeWritable(kKernel, true);
    kolvtest::PutFile("/etc/kolvinfo.conf", "");
  }
  void TearDown() override { kolvsys::KvCacheSetClock(nullptr); }
};

TEST_F(CloneFactsTest, FactoryMacFileIsTheOneTheModuleOpens) {
  struct Case {
    const char* name;
    const char* file;  // the number of the file, or null: none
  };
  const std::vector<Case> cases = {
      {"eth0", "1"},
      {"eth1", "2"},
      {"wan", "1"},  // nothing after the first three: 0
      {"ab", "1"},   // shorter than three
      {"", "1"},
      {"eth-1", "0"},
      {"eth-2", "-1"},
      {"eth+5", "6"},
      {"eth 7", "8"},  // strtoll skips blanks
      {"eth007", "8"},
      {"eth1.5", "2"},
      {"eth12abc", "13"},
      {"ethx3", "1"},
      {"eth0x10", "1"},  // base 10
      {"wlan0", "1"},
      {"eth2147483646", "2147483647"},    // INT_MAX
      {"eth2147483647", nullptr},         // INT_MAX + 1
      {"eth-2147483649", "-2147483648"},  // INT_MIN
      {"eth-2147483650", nullptr},
      {"eth9223372036854775806", nullptr},   // LLONG_MAX after the increment
      {"eth9223372036854775807", nullptr},   // LLONG_MAX stays LLONG_MAX
      {"eth9223372036854775808", nullptr},   // overflows
      {"eth-9223372036854775808", nullptr},  // LLONG_MIN
      {"eth-9223372036854775809", nullptr},  // overflows below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("name \"") + c.name + "\"");
    const std::string ours = kolvsys::FactoryMacFile(c.name);
    EXPECT_EQ(ours, c.file ? kKernel + "/kolv_mac_address" + c.file : "");
    if (ours.empty()) {
      // The module opens nothing, even when a file stands at the path it names.
      const ModuleLoad first = Load(c.name);
      ASSERT_NE(first.open_error, "");
      kolvtest::PutFile(first.open_error, "0a0b0c0d0e0f\n");
      const ModuleLoad again = Load(c.name);
      EXPECT_EQ(again.open_error, first.open_error);
      EXPECT_EQ(again.rc, -1);
      unlink(first.open_error.c_str());
      continue;
    }
    kolvtest::PutFile(ours, "0a0b0c0d0e0f\n");
    const ModuleLoad m = Load(c.name);
    EXPECT_EQ(m.open_error, "");
    EXPECT_FALSE(m.read_error);
    EXPECT_EQ(m.factory, "0a0b0c0d0e0f");
    EXPECT_EQ(kolvsys::ReadFactoryMac(ours), m.factory);
    unlink(ours.c_str());
  }
}

TEST_F(CloneFactsTest, FactoryMacTextIsWhatTheModuleTakes) {
  struct Case {
    std::string content;
    const char* text;  // what both take; "" none
  };
  const std::vector<Case> cases = {
      {"026b6f000010\n", "026b6f000010"},
      {"026b6f000010", "026b6f000010"},
      {"026B6F000010\r\n", "026B6F000010"},
      {"026b6f00001\n", "026b6f00001\n"},       // 12 with the newline: the module takes it
      {"026b6f0000100\n", "026b6f000010"},      // the first 12
      {"02:6b:6f:00:00:10\n", "02:6b:6f:00:"},  // the first 12, not a MAC
      {"", ""},
      {"\n", ""},
      {"short\n", ""},
      {std::string("026b6f\0"
                   "00010\n",
                   13),
       ""},  // a NUL ends the text
  };
  const std::string file = kKernel + "/kolv_mac_address1";
  for (const Case& c : cases) {
    SCOPED_TRACE("content \"" + c.content + "\"");
    kolvtest::PutFile(file, c.content);
    EXPECT_EQ(kolvsys::ReadFactoryMac(file), c.text);
    const ModuleLoad m = Load("eth0");
    EXPECT_EQ(m.factory, c.text);
    EXPECT_EQ(m.read_error, std::string(c.text).empty());
  }
  unlink(file.c_str());
  EXPECT_EQ(kolvsys::ReadFactoryMac(file), "");
  EXPECT_NE(Load("eth0").open_error, "");
  EXPECT_EQ(kolvsys::ReadFactoryMac(""), "");
}

// The factory MAC as the read cache holds it: each change of the file (in place, by
// rename, with its times put back, removed) is seen by the next read. The cache's clock
// is put 10 s after the file's times, so that the first read is kept.
TEST_F(CloneFactsTest, FactoryMacChangeIsSeenByTheNextRead) {
  struct Case {
    const char* how;
    std::function<void(const std::string&)> change;
    const char* text;  // what the next read takes
  };
  const std::vector<Case> cases = {
      {"in place",
       [](const std::string& f) {
         const int fd = open(f.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "026b6f000099\n", 13, 0), 13);
         close(fd);
       },
       "026b6f000099"},
      {"by rename",
       [](const std::string& f) {
         kolvtest::PutFile(f + ".new", "026b6f000098\n");
         ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
       },
       "026b6f000098"},
      {"times put back",
       [](const std::string& f) {
         struct stat before {};
         ASSERT_EQ(stat(f.c_str(), &before), 0);
         const int fd = open(f.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "026b6f000097\n", 13, 0), 13);
         close(fd);
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       },
       "026b6f000097"},
      {"removed", [](const std::string& f) { ASSERT_EQ(unlink(f.c_str()), 0); }, ""},
  };
  const std::string file = kKernel + "/kolv_mac_address1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    kolvtest::PutFile(file, "026b6f000010\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    kolvsys_testing::CacheClockTrusting(st);
    EXPECT_EQ(kolvsys::ReadFactoryMac(file), "026b6f000010");
    const uint64_t hits = kolvsys::KvCacheHits();
    EXPECT_EQ(kolvsys::ReadFactoryMac(file), "026b6f000010");
    EXPECT_EQ(kolvsys::KvCacheHits(), hits + 1) << "the read was not kept: the case shows nothing";
    c.change(file);
    EXPECT_EQ(kolvsys::ReadFactoryMac(file), c.text);
    kolvsys::KvCacheSetClock(nullptr);
  }
}

TEST_F(CloneFactsTest, CloneKeyAndValueAreWhatTheModuleReads) {
  struct Case {
    const char* name;
    const char* key;
    std::string file;   // /etc/kolvinfo.conf
    const char* value;  // szValue
    int stored;
  };
  const std::vector<Case> cases = {
      {"eth0", "macclone_eth0", "macclone_eth0=\"02:6b:6f:00:00:a1\"\n", "02:6b:6f:00:00:a1", 1},
      {"eth0", "macclone_eth0", "macclone_eth0=\"\"\n", "", 1},
      {"eth0", "macclone_eth0", "other=\"1\"\n", "", 0},
      {"eth0", "macclone_eth0", "macclone_eth00=\"x\"\n", "", 0},
      {"eth0", "macclone_eth0", "macclone_eth0=\"a\\tb\"\nmacclone_eth0=\"c\"\n", "a\tb", 1},
      {"eth0", "macclone_eth0", "macclone_eth0=\"0123456789abcdefghijklmno\"\n",
       "0123456789abcdefghi", 1},  // cut to 19 bytes
      {"0123456789", "macclone_0123456789", "macclone_0123456789=\"v\"\n", "v", 1},
      {"abcdefghijklmno", "macclone_abcdefghij", "macclone_abcdefghij=\"w\"\n", "w", 1},
      {"abcdefghijk", "macclone_abcdefghij", "macclone_abcdefghij=\"w\"\n", "w", 1},
  };
  kolvtest::PutFile(kKernel + "/kolv_mac_address1", "026b6f000010\n");        // eth0's
  kolvtest::PutFile(kKernel + "/kolv_mac_address3456790", "026b6f000011\n");  // 0123456789's
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with " + c.file);
    kolvtest::PutFile("/etc/kolvinfo.conf", c.file);
    EXPECT_EQ(kolvsys::CloneKey(c.name), c.key);
    KOLVNetIFClone clone;
    std::memset(&clone, 0xa5, sizeof clone);
    ASSERT_EQ(KOLVNetIFGetClone(c.name, 0, &clone), 0) << std::strerror(errno);
    EXPECT_STREQ(clone.szKey, c.key);
    EXPECT_STREQ(clone.szValue, c.value);
    EXPECT_EQ(clone.blStored, c.stored);
    EXPECT_EQ(clone.abReserved[0] | clone.abReserved[1] | clone.abReserved[2], 0);
    const ModuleLoad m = Load(c.name);
    EXPECT_FALSE(m.key_error);
    EXPECT_EQ(m.clone, clone.szValue);
    EXPECT_EQ(m.factory, clone.szFactoryMac);
  }
}

TEST_F(CloneFactsTest, GetCloneFailsOnlyWhenTheSettingCannotBeRead) {
  KOLVNetIFClone clone;
  // No factory file: not an error.
  kolvtest::PutFile("/etc/kolvinfo.conf", "macclone_eth3=\"02:6b:6f:00:00:a1\"\n");
  ASSERT_EQ(KOLVNetIFGetClone("eth3", 0, &clone), 0);
  EXPECT_STREQ(clone.szFactoryMac, "");
  EXPECT_STREQ(clone.szValue, "02:6b:6f:00:00:a1");
  // No file at all: nothing stored.
  unlink("/etc/kolvinfo.conf");
  ASSERT_EQ(KOLVNetIFGetClone("eth3", 0, &clone), 0);
  EXPECT_EQ(clone.blStored, 0);
  // A file that cannot be read: the module fails too.
  ASSERT_EQ(mkdir("/etc/kolvinfo.conf", 0755), 0);
  errno = 0;
  EXPECT_EQ(KOLVNetIFGetClone("eth3", 0, &clone), -1);
  EXPECT_NE(errno, 0);
  kolvtest::PutFile(kKernel + "/kolv_mac_address4", "026b6f000013\n");
  EXPECT_TRUE(Load("eth3").key_error);
  rmdir("/etc/kolvinfo.conf");
  // Bad arguments.
  for (const char* name : {"", "a/b", "0123456789abcdef", "eth 0"}) {
    errno = 0;
    EXPECT_EQ(KOLVNetIFGetClone(name, 0, &clone), -1) << name;
    EXPECT_EQ(errno, EINVAL) << name;
  }
  EXPECT_EQ(KOLVNetIFGetClone(nullptr, 0, &clone), -1);
  EXPECT_EQ(KOLVNetIFGetClone("eth3", 1, &clone), -1);
  EXPECT_EQ(KOLVNetIFGetClone("eth3", 0, nullptr), -1);
}

TEST(MacTextTest, OnlyUnicastAddressesAnInterfaceCanTake) {
  struct Case {
    const char* text;
    const char* mac;  // colon form, or null: refused
  };
  const std::vector<Case> cases = {
      {"026b6f0000a1", "02:6b:6f:00:00:a1"},
      {"02:6B:6F:00:00:A1", "02:6b:6f:00:00:a1"},
      {"fe6b6f0000a1", "fe:6b:6f:00:00:a1"},
      {"036b6f0000a1", nullptr},       // multicast
      {"ff:ff:ff:ff:ff:ff", nullptr},  // broadcast
      {"000000000000", nullptr},
      {"026b6f0000a", nullptr},
      {"026b6f0000a1a", nullptr},
      {"02-6b-6f-00-00-a1", nullptr},
      {"02:6b:6f:00:00a1:", nullptr},
      {"2:6b:6f:0:0:a1", nullptr},
      {"zz", nullptr},
      {"02:6b:6f:00:00:g1", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    uint8_t mac[6] = {};
    const bool ok = kolvsys::ParseMacText(c.text, mac);
    EXPECT_EQ(ok, c.mac != nullptr) << c.text;
    if (ok && c.mac) {
      char text[18];
      std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                    mac[3], mac[4], mac[5]);
      EXPECT_STREQ(text, c.mac) << c.text;
    }
  }
}

}  // namespace
