// SPDX-License-Identifier: Apache-2.0
// The admin page's static files, served from one folder and nothing outside it.
#ifndef KOLV_HOST_STATIC_FILES_H_
#define KOLV_HOST_STATIC_FILES_H_

#include <sys/types.h>

#include <string>

#include "unique_fd.h"

namespace kolvhost {

// Turns a decoded URL path into a path relative to the folder: empty and "."
// segments dropped; "" for the folder itself. False for a path with a ".." segment, a
// NUL or a backslash.
bool NormalizeUrlPath(const std::string& url, std::string* relative);

// True when the path of request target `raw` (as it came, before percent-decoding;
// the query after '?' is not looked at) has no encoded NUL ("%00": the decoded path
// would end there) and no encoded slash ("%2f": a slash that is no segment boundary).
bool RawPathAcceptable(const std::string& raw);

// The Content-Type for a file name, by its extension.
const char* ContentTypeFor(const std::string& name);

class StaticFiles {
 public:
  StaticFiles() = default;
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;
  ~StaticFiles();

  // Serves folder `dir`. Returns 0, or -1 with `error` set.
  int Open(const std::string& dir, std::string* error);
  bool is_open() const { return dir_fd_.valid(); }

  struct File {
    int status = 404;  // 200, 301 (to `location`), 403 or 404
    int fd = -1;       // an open regular file when 200; the caller closes it
    off_t size = 0;
    const char* content_type = nullptr;
    std::string location;
  };
  // Looks up `url` (decoded path). A folder serves its index.html. Nothing outside the
  // folder is reachable, by ".." or by a symbolic link. A file named as a folder (a
  // trailing "/" or "/.") is not found.
  File Lookup(const std::string& url) const;

 private:
  kolv::UniqueFd OpenBeneath(const std::string& relative) const;
  kolv::UniqueFd dir_fd_;
};

}  // namespace kolvhost

#endif  // KOLV_HOST_STATIC_FILES_H_
