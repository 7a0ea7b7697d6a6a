// SPDX-License-Identifier: Apache-2.0
// The key-value file: one key="value" per line, values quoted and escaped.
#ifndef KOLV_SYSLIB_KVFILE_H_
#define KOLV_SYSLIB_KVFILE_H_

#include <map>
#include <string>
#include <string_view>

namespace kolvsys {

// True when `key` is 1 to 64 characters of [A-Za-z0-9_.:-].
bool KvValidKey(std::string_view key);

// `value` quoted for the file: "..." with \" \\ \n \t and \xHH for other control bytes.
std::string KvQuote(const std::string& value);

// Parses one line. True for a key="value" (or bare key=value) line with a valid key.
bool KvParseLine(std::string_view line, std::string* key, std::string* value);

// Looks `key` (valid) up in the text of a file: true with its value when a line holds
// it (the first such line counts).
bool KvFindKey(std::string_view text, std::string_view key, std::string* value);

// Every key of a file's text with the value of its first line, into `out`.
void KvParseText(std::string_view text, std::map<std::string, std::string>* out);

// The text of a file with `line` (key="value" of a valid `key`, no '\n') in place of
// the first line of `key`, later lines of `key` removed, or appended when there is
// none; every other line stays byte for byte, and the text ends with '\n'.
std::string KvReplaceKey(std::string text, std::string_view key, std::string_view line);

// Reads `key` from the file at `path` (from the read cache, kvcache.h, while it holds
// the file). 0 with *found set (false for a missing file or key); negative errno when
// the file cannot be read.
int KvGet(const std::string& path, const std::string& key, std::string* value, bool* found);

// Every key of the file with its value (the first line of a key wins). 0 or -errno.
int KvGetAll(const std::string& path, std::map<std::string, std::string>* out);

// Stores `value` under `key`, replacing the file atomically under the lock file
// `path`.lock. 0 or -errno; -EINVAL for a key outside the allowed set. A failure
// before the rename leaves the file as it was. Once the rename is done the value is
// stored (every reader sees it): when only the folder's fsync after it fails, the
// result is 0 and a LOG_WARNING line says that the change may not survive a power cut.
int KvSet(const std::string& path, const std::string& key, const std::string& value);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_KVFILE_H_
