// SPDX-License-Identifier: Apache-2.0
// Reading a password from the user.
#ifndef KOLV_HOST_PASSWORD_INPUT_H_
#define KOLV_HOST_PASSWORD_INPUT_H_

#include <string>

namespace kolvhost {

// Reads one line from stdin into *password, without echo when stdin is a terminal
// (then `prompt` goes to stderr first). A trailing CR is dropped. False at end of input.
bool ReadPasswordLine(const char* prompt, std::string* password);

// Reads a new password: on a terminal it asks twice and the two must agree, else one
// line (two lines that must agree with `twice`). False with `error` set at end of
// input or when the two differ.
bool ReadNewPassword(std::string* password, std::string* error, bool twice = false);

}  // namespace kolvhost

#endif  // KOLV_HOST_PASSWORD_INPUT_H_
