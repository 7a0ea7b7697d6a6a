// SPDX-License-Identifier: Apache-2.0
// Replacing a file whole: readers and a crash see the old content or the new, never a
// part. The one writer of the library's files (the key-value store, the lease record).
#ifndef KOLV_SYSLIB_ATOMIC_FILE_H_
#define KOLV_SYSLIB_ATOMIC_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kolvsys {

// Replaces `path` with a file holding `text`. The text goes to a new temporary file
// PATH.tmp.XXXXXXXX (8 random characters of [a-z0-9]) in the same folder, created with
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, so that nothing already there is opened (a FIFO
// or a device included; a name that is taken is tried again with another); it is
// written, fsynced, closed and renamed over `path`, then the folder is fsynced.
// Mode and owner: those of the regular file at `path` when there is one (its owner only
// where the caller may give it, i.e. as root); else `mode` less the umask. `path` itself
// is replaced: a symbolic link there is replaced, not followed (callers that write
// through a link resolve it first).
// 0, or -errno. On a failure before the rename the temporary file is removed and `path`
// is as it was. When only the folder's fsync fails, `path` is already the new file, but
// it may not survive a power cut: -errno, or, with `dir_sync_error` given, 0 and that
// -errno in *dir_sync_error (0 when the folder was synced), for a caller that reports
// the change as made.
int ReplaceFileAtomic(const std::string& path, std::string_view text, mode_t mode,
                      int* dir_sync_error = nullptr);

// Removes the temporary files that ReplaceFileAtomic calls for `path` left when they
// were killed. Only for a caller that knows that no other replacement of `path` runs
// (a lock, a single writer).
void RemoveStaleTemps(const std::string& path);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_ATOMIC_FILE_H_
