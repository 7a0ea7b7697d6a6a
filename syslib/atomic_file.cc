// SPDX-License-Identifier: Apache-2.0
// ReplaceFileAtomic: a temporary file beside the target, fsynced, renamed over it.
#include "atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // renameat2
#include <cstring>

#include "util.h"

namespace kolvsys {
namespace {

constexpr const char kTmpInfix[] = ".tmp.";
constexpr size_t kTmpRandom = 8;

// Creates PATH.tmp.XXXXXXXX exclusively with `mode` (less the umask), open for writing
// in *fd. 0 or -errno.
int CreateTemp(const std::string& path, mode_t mode, std::string* tmp, UniqueFd* fd) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char rnd[kTmpRandom];
    if (getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return -EIO;
    std::string name = path + kTmpInfix;
    for (unsigned char r : rnd) name += kChars[r % (sizeof kChars - 1)];
    fd->reset(open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd->valid()) {
      *tmp = name;
      return 0;
    }
    if (errno != EEXIST) return -errno;
  }
  return -EEXIST;
}

int FsyncDir(const std::string& dir) {
  // O_DIRECTORY: a FIFO swapped in for the folder is refused, not waited on.
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return -errno;
  // EINVAL: the filesystem cannot sync a folder; the rename is all there is.
  return fsync(fd.get()) == 0 || errno == EINVAL ? 0 : -errno;
}

// Gives the temporary file its mode and owner: `options`, or those of the file it
// replaces (`st`, when `replaces_file`). Owner: where we may (root); elsewhere the file
// is ours anyway.
int SetModeAndOwner(int fd, const ReplaceOptions& options, bool replaces_file,
                    const struct stat& st) {
  if (options.exact_mode || replaces_file) {
    const mode_t mode = options.exact_mode ? options.mode : st.st_mode;
    if (fchmod(fd, mode & 07777) != 0) return -errno;
  }
  if (replaces_file && options.keep_owner && (st.st_uid != geteuid() || st.st_gid != getegid()) &&
      fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM)
    return -errno;
  return 0;
}

// Puts `tmp` at `path`, which must be free: renameat2's RENAME_NOREPLACE, or link(2)
// where the file system has no such rename. 0 or -errno (-EEXIST: taken).
int RenameNoReplace(const std::string& tmp, const std::string& path) {
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -errno;
  if (link(tmp.c_str(), path.c_str()) != 0) return -errno;
  unlink(tmp.c_str());
  return 0;
}

}  // namespace

int ReplaceFileAtomic(const std::string& path, std::string_view text,
                      const ReplaceOptions& options) {
  ReplaceStep ignored;
  ReplaceStep& step = options.failed_step ? *options.failed_step : ignored;
  step = ReplaceStep::kNone;
  if (options.dir_sync_error) *options.dir_sync_error = 0;
  if (path.empty()) {
    step = ReplaceStep::kCreate;
    return -EINVAL;
  }
  struct stat st {};
  const bool taken = lstat(path.c_str(), &st) == 0;
  if (taken && options.create_only) {
    step = ReplaceStep::kRename;
    return -EEXIST;
  }
  const bool replaces_file = taken && S_ISREG(st.st_mode);
  std::string tmp;
  UniqueFd fd;
  int rc = CreateTemp(path, options.mode, &tmp, &fd);
  if (rc != 0) {
    step = ReplaceStep::kCreate;
    return rc;
  }
  rc = SetModeAndOwner(fd.get(), options, replaces_file, st);
  if (rc == 0) rc = WriteAll(fd.get(), text);
  if (rc == 0 && fsync(fd.get()) != 0) rc = -errno;
  // close reports a write error that shows late (NFS, quota).
  const int closed = fd.Close();
  if (rc == 0) rc = closed;
  if (rc != 0) {
    step = ReplaceStep::kWrite;
  } else {
    if (options.create_only)
      rc = RenameNoReplace(tmp, path);
    else if (rename(tmp.c_str(), path.c_str()) != 0)
      rc = -errno;
    if (rc != 0) step = ReplaceStep::kRename;
  }
  if (rc != 0) {
    unlink(tmp.c_str());
    return rc;
  }
  rc = FsyncDir(DirOf(path));
  if (rc == 0) return 0;
  step = ReplaceStep::kFolder;
  if (!options.dir_sync_error) return rc;
  *options.dir_sync_error = rc;
  return 0;
}

int ReplaceFileAtomic(const std::string& path, std::string_view text, mode_t mode,
                      int* dir_sync_error) {
  ReplaceOptions options;
  options.mode = mode;
  options.dir_sync_error = dir_sync_error;
  return ReplaceFileAtomic(path, text, options);
}

void RemoveStaleTemps(const std::string& path) {
  DIR* d = opendir(DirOf(path).c_str());
  if (!d) return;
  const size_t slash = path.rfind('/');
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + kTmpInfix;
  while (struct dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
        std::strlen(e->d_name) == prefix.size() + kTmpRandom)
      unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

}  // namespace kolvsys
