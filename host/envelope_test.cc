// SPDX-License-Identifier: Apache-2.0
// The answers' writer: broken UTF-8 in any string or member name becomes U+FFFD, one
// for each maximal subpart, and never takes the byte after it along.
#include "envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kolvhost::ToValidUtf8;

const std::string kFffd = "\xef\xbf\xbd";

TEST(Utf8Test, EachIllFormedSubpartBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"ascii", "plain \"text\"", "plain \"text\""},
           {"two, three and four bytes", "\xc2\xa2 \xe2\x82\xac \xf0\x9f\x98\x80",
            "\xc2\xa2 \xe2\x82\xac \xf0\x9f\x98\x80"},
           {"a lead byte before a quote", "\xc2\"", kFffd + "\""},
           {"a lead byte at the end", "ab\xc2", "ab" + kFffd},
           {"a cut three-byte sequence", "\xe2\x82x", kFffd + "x"},
           {"a lone continuation byte", "a\x80z", "a" + kFffd + "z"},
           {"overlong", "\xc0\xaf", kFffd + kFffd},
           {"overlong three bytes", "\xe0\x80\xaf", kFffd + kFffd + kFffd},
           {"a surrogate", "\xed\xa0\x80", kFffd + kFffd + kFffd},
           {"past U+10FFFF", "\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
           {"a cut four-byte sequence", "\xf0\x9f\x98\"", kFffd + "\""},
           {"no such byte", "\xff\xfe", kFffd + kFffd},
           {"a NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
       })
    EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.name;
}

TEST(Utf8Test, AnswersCarryNoBrokenUtf8AndLoseNoByte) {
  Json::Value data(Json::objectValue);
  data["line"] = "price \xc2\"5\" ok";
  data["list"].append("\xe2\x82");
  data["key \xff"] = 1;
  EXPECT_EQ(
      kolvhost::SuccessBody(data),
      R"({"success":true,"data":{"key \ufffd":1,"line":"price \ufffd\"5\" ok","list":["\ufffd"]}})");
  EXPECT_EQ(kolvhost::ErrorBody(4300, Json::Value("bad \xc2\"")),
            R"({"success":false,"error":{"code":4300,"detail":"bad \ufffd\""}})");
  // Well-formed text is written as it is.
  EXPECT_EQ(kolvhost::WriteJson(Json::Value("\xe2\x82\xac")), R"("\u20ac")");
}

}  // namespace
