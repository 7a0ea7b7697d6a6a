// SPDX-License-Identifier: Apache-2.0
// The store's search and splice against the line-by-line reading that defines them:
// a key counts on the first line that KvParseLine reads as that key; a write replaces
// that line, drops later ones of the key and keeps every other byte.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kvfile.h"

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool ModelGet(const std::string& text, const std::string& key, std::string* value) {
  std::string k, v;
  for (const std::string& line : SplitLines(text))
    if (kolvsys::KvParseLine(line, &k, &v) && k == key) {
      *value = v;
      return true;
    }
  return false;
}

std::string ModelReplace(const std::string& text, const std::string& key, const std::string& line) {
  std::string out, k, v;
  bool placed = false;
  for (const std::string& l : SplitLines(text)) {
    if (kolvsys::KvParseLine(l, &k, &v) && k == key) {
      if (!placed) out += line + '\n';
      placed = true;
    } else {
      out += l + '\n';
    }
  }
  if (!placed) out += line + '\n';
  return out;
}

// Pieces that sit next to a key in real and in hostile files.
const std::vector<std::string> kPieces = {
    "k",         "k=",    "kk=",  "k=\"",  "\"",        "\\",           "\\\"",
    "\\x4",      "\\x41", " ",    "\t",    "\r",        "\n",           "#",
    "=",         "a",     "k=v",  "x k=1", "  k=\"q\"", "k=\"unclosed", "k=\"ok\" ",
    "k=\"ok\"x", "ak=",   "k\t=", "\0",    "k=\"\\n\"", "\nk=",         " \tk=bare\r",
};

TEST(KvScanTest, MatchesLineByLineReading) {
  std::mt19937 rng(4242);
  std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1), count(0, 24);
  const std::vector<std::string> keys = {"k", "kk", "a", "ak"};
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t n = count(rng); n > 0; --n) text += kPieces[piece(rng)];
    for (const std::string& key : keys) {
      std::string want = "unset", got = "unset";
      const bool found = kolvsys::KvFindKey(text, key, &got);
      ASSERT_EQ(found, ModelGet(text, key, &want))
          << key << " in " << ::testing::PrintToString(text);
      if (found) {
        ASSERT_EQ(got, want) << key << " in " << ::testing::PrintToString(text);
      }
      const std::string line = key + "=\"new\"";
      const std::string spliced = kolvsys::KvReplaceKey(text, key, line);
      ASSERT_EQ(spliced, ModelReplace(text, key, line))
          << key << " in " << ::testing::PrintToString(text);
    }
  }
}

// The same against texts long enough for the search's 64-byte steps: filler lines of
// random lengths before and after, so that every piece falls at every offset of a step
// and at the end of the text, with a longer key and keys that share its prefix.
TEST(KvScanTest, MatchesLineByLineReadingInLongTexts) {
  const std::vector<std::string> pieces = {
      "macclone_eth0=",
      " macclone_eth0=\"v\"",
      "xmacclone_eth0=",
      "macclone_eth1=",
      "\nmacclone_eth0=",
      "\tmacclone_eth0=q",
      "macclone_eth0",
      "\n",
      "k=",
      "\n k=\"w\"",
      "=",
      "\"",
  };
  std::mt19937 rng(2424);
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), count(0, 8), fill(0, 90);
  const std::vector<std::string> keys = {"macclone_eth0", "k"};
  const auto filler = [&] {
    std::string text;
    for (size_t lines = fill(rng) % 5; lines > 0; --lines)
      text += "svc01_opt" + std::string(fill(rng), 'x') + "=\"value\"\n";
    return text + std::string(fill(rng) % 17, 'y');
  };
  for (int round = 0; round < 5000; ++round) {
    std::string text = filler();
    for (size_t n = count(rng); n > 0; --n) text += pieces[piece(rng)];
    if (round % 2) text += filler();
    for (const std::string& key : keys) {
      std::string want = "unset", got = "unset";
      const bool found = kolvsys::KvFindKey(text, key, &got);
      ASSERT_EQ(found, ModelGet(text, key, &want))
          << key << " in " << ::testing::PrintToString(text);
      if (found) {
        ASSERT_EQ(got, want) << key << " in " << ::testing::PrintToString(text);
      }
      const std::string line = key + "=\"new\"";
      ASSERT_EQ(kolvsys::KvReplaceKey(text, key, line), ModelReplace(text, key, line))
          << key << " in " << ::testing::PrintToString(text);
    }
  }
}

}  // namespace
