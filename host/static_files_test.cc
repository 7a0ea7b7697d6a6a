// SPDX-License-Identifier: Apache-2.0
#include "static_files.h"

#include <gtest/gtest.h>

namespace kolvhost {
namespace {

TEST(NormalizeUrlPathTest, KeepsPathsInsideTheFolder) {
  const struct {
    std::string url;
    bool ok;
    const char* relative = "";  // when ok
  } kCases[] = {
      {.url = "/", .ok = true, .relative = ""},
      {.url = "", .ok = true, .relative = ""},
      {.url = "/index.html", .ok = true, .relative = "index.html"},
      {.url = "//a///b/", .ok = true, .relative = "a/b"},
      {.url = "/./a/./b", .ok = true, .relative = "a/b"},
      {.url = "/a..b/c...", .ok = true, .relative = "a..b/c..."},
      {.url = "/..", .ok = false},
      {.url = "/a/../b", .ok = false},
      {.url = "/a/..", .ok = false},
      {.url = "..", .ok = false},
      {.url = "/a\\..\\b", .ok = false},
      {.url = std::string("/a\0b", 4), .ok = false},
  };
  for (const auto& c : kCases) {
    std::string rel = "unchanged";
    EXPECT_EQ(NormalizeUrlPath(c.url, &rel), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(rel, c.relative) << c.url;
    }
  }
}

TEST(RawPathAcceptableTest, RefusesAnEncodedNulOrSlashInThePath) {
  const struct {
    const char* raw;
    bool ok;
  } kCases[] = {
      {"/index.html", true},
      {"/a%20b.html", true},
      {"/%2e%2e/x", true},   // decoded to "..", which the lookup refuses
      {"/?q=%00%2f", true},  // the query is not the path
      {"/index.html%00.js", false},
      {"/sub%2findex.html", false},
      {"/sub%2Findex.html", false},
      {"/a%00", false},
      {"/x%2f?q", false},
      {"/%2", true},
      {"/%", true},
  };
  for (const auto& c : kCases) EXPECT_EQ(RawPathAcceptable(c.raw), c.ok) << c.raw;
}

TEST(ContentTypeForTest, KnowsThePageTypes) {
  EXPECT_STREQ(ContentTypeFor("index.html"), "text/html; charset=utf-8");
  EXPECT_STREQ(ContentTypeFor("a/app.js"), "text/javascript; charset=utf-8");
  EXPECT_STREQ(ContentTypeFor("s.css"), "text/css; charset=utf-8");
  EXPECT_STREQ(ContentTypeFor("interfaces.json"), "application/json");
  EXPECT_STREQ(ContentTypeFor("logo.png"), "image/png");
  EXPECT_STREQ(ContentTypeFor("logo.svg"), "image/svg+xml");
  EXPECT_STREQ(ContentTypeFor("README"), "application/octet-stream");
  EXPECT_STREQ(ContentTypeFor("x.json.bak"), "application/octet-stream");
}

}  // namespace
}  // namespace kolvhost
