// SPDX-License-Identifier: Apache-2.0
// What a new password must be: long enough, and not a common one (a list shipped by
// Debian's john-data, read when a password is checked).
#ifndef KOLV_HOST_PASSWORD_POLICY_H_
#define KOLV_HOST_PASSWORD_POLICY_H_

#include <string>

namespace kolvhost {

constexpr size_t kMinPasswordChars = 12;

// The list of common passwords the host checks against, one a line ('#!comment:'
// lines skipped): John the Ripper's password.lst as Debian's john-data installs it.
const char* CommonPasswordsFile();

// True when `password` may be set; else false with `reason` saying why in words (never
// quoting it). Refused: an empty one, fewer than 12 characters (UTF-8 characters, not
// bytes), one on the list `list_file` (letter case aside), one that is a listed one
// with digits, blanks or signs before or after it, and one short string (up to 4
// characters) or a listed one repeated. A list that cannot be read refuses too: the
// check is not skipped.
bool CheckNewPassword(const std::string& password, std::string* reason,
                      const std::string& list_file = CommonPasswordsFile());

}  // namespace kolvhost

#endif  // KOLV_HOST_PASSWORD_POLICY_H_
