// Reading a password from the user.
#ifndef KOLV_HOST_PASSWORD_INPUT_H_
#define KOLV_HOST_PASSWORD_INPUT_H_

#include <string>

namespace kolvhost {

// Reads one line from stdin into *password, without echo when stdin is a terminal
// (then `prompt` goes to stderr first). A trailing CR is dropped. False at end of input.
bool ReadPasswordLine(const char* prompt, std::string* password);

}  // namespace kolvhost

#endif  // KOLV_HOST_PASSWORD_INPUT_H_
