// Durable replacement of a whole file.
#ifndef KOLV_SYSLIB_ATOMIC_FILE_H_
#define KOLV_SYSLIB_ATOMIC_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kolvsys {

// Replaces the file at `path` with `text` (mode `mode`): a unique temporary file in the
// same folder, fsync, rename over `path`, fsync of the folder. After a crash the file is
// old or new, never torn. 0 or -errno; on failure the temporary file is gone.
int ReplaceFileAtomic(const std::string& path, std::string_view text, mode_t mode);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_ATOMIC_FILE_H_
