#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util.h"

namespace kolvsys {

int ReplaceFileAtomic(const std::string& path, std::string_view text, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  std::string tmp = path + ".tmp.XXXXXX";
  UniqueFd fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.valid()) return -errno;
  int rc = fchmod(fd.get(), mode) == 0 ? 0 : -errno;
  if (rc == 0) rc = WriteAll(fd.get(), text);
  if (rc == 0 && fsync(fd.get()) != 0) rc = -errno;
  const int closed = fd.Close();
  if (rc == 0) rc = closed;
  if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) rc = -errno;
  if (rc != 0) {
    unlink(tmp.c_str());
    return rc;
  }
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return -errno;
  return fsync(d.get()) == 0 ? 0 : -errno;
}

}  // namespace kolvsys
