// SPDX-License-Identifier: Apache-2.0
#include "password_input.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

namespace kolvhost {

bool ReadPasswordLine(const char* prompt, std::string* password) {
  termios saved{};
  const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::fputs(prompt, stderr);
  }
  const bool got = static_cast<bool>(std::getline(std::cin, *password));
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputs("\n", stderr);
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  return got;
}

bool ReadNewPassword(std::string* password, std::string* error, bool twice) {
  if (!ReadPasswordLine("New password: ", password)) {
    *error = "no password given on stdin";
    return false;
  }
  if (!twice && !isatty(STDIN_FILENO)) return true;
  std::string again;
  const bool got = ReadPasswordLine("Again: ", &again);
  const bool same = got && again == *password;
  explicit_bzero(again.data(), again.size());
  if (!same) {
    explicit_bzero(password->data(), password->size());
    password->clear();
    *error = got                    ? "the two passwords differ"
             : isatty(STDIN_FILENO) ? "no password given on stdin"
                                    : "no second line on stdin (the password is asked twice)";
  }
  return same;
}

}  // namespace kolvhost
