// SPDX-License-Identifier: Apache-2.0
#include "module_loader.h"

#include <gtest/gtest.h>

#include "envelope.h"

namespace kolvhost {
namespace {

const std::string kDir = KOLV_TEST_MODULE_DIR;

TEST(ModuleLoaderTest, RefusesEachMalformedTableWithItsReason) {
  const struct {
    const char* file;
    const char* error;
  } kCases[] = {
      {.file = "libwebapi-TestBadNoEnd.so",
       .error = "table has no all-zero end row within 1024 rows"},
      {.file = "libwebapi-TestBadNullName.so",
       .error = "table row 2: method name missing, empty or too long"},
      {.file = "libwebapi-TestBadNullFunc.so", .error = "table row 1: entry function missing"},
      {.file = "libwebapi-TestBadNullTable.so", .error = "GetAPITable returned no table"},
      {.file = "libwebapi-TestBadNoSymbol.so", .error = "no GetAPITable symbol"},
  };
  for (const auto& c : kCases) {
    ModuleSet set;
    std::string error;
    EXPECT_EQ(set.LoadFile(kDir + "/" + c.file, &error), -1) << c.file;
    EXPECT_EQ(error, c.error) << c.file;
    EXPECT_TRUE(set.Rows().empty()) << c.file;
  }
  ModuleSet set;
  std::string error;
  EXPECT_EQ(set.LoadFile(kDir + "/nonexistent.so", &error), -1);
  EXPECT_NE(error.find("cannot load"), std::string::npos) << error;
}

TEST(ModuleLoaderTest, RefusesARowThatIsServedAlready) {
  ModuleSet set;
  std::string error;
  ASSERT_EQ(set.LoadFile(kDir + "/libwebapi-Test.so", &error), 0) << error;
  EXPECT_EQ(set.LoadFile(kDir + "/libwebapi-TestBadDuplicate.so", &error), -1);
  EXPECT_EQ(error, "Test.Host v1 echo is already served by " + kDir + "/libwebapi-Test.so");
  APIEntryFunc f = nullptr;
  EXPECT_EQ(set.Find("Test.Other", 1, "m", &f), kErrUnknownApi);  // nothing of it is served
}

TEST(ModuleLoaderTest, FindTellsApiVersionAndMethodApart) {
  ModuleSet set;
  std::string error;
  EXPECT_EQ(set.LoadDir(kDir, &error), 1);  // only the good one of the folder
  APIEntryFunc f = nullptr;
  EXPECT_EQ(set.Find("Test.Host", 1, "echo", &f), 0);
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(set.Find("Test.Host", 2, "echo", &f), 0);
  EXPECT_EQ(set.Find("Test.Hos", 1, "echo", &f), kErrUnknownApi);
  EXPECT_EQ(set.Find("Test.Host", 3, "echo", &f), kErrUnknownVersion);
  EXPECT_EQ(set.Find("Test.Host", 2, "fail", &f), kErrUnknownMethod);
  EXPECT_EQ(set.LoadDir("/nonexistent", &error), -1);
  EXPECT_NE(error.find("cannot read module folder /nonexistent"), std::string::npos);
}

}  // namespace
}  // namespace kolvhost
