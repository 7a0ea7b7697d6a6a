// SPDX-License-Identifier: Apache-2.0
// Replacing a file whole: readers and a crash see the old content or the new, never a
// part. The one writer of whole files, the library's (the key-value store, the records)
// and the host's (accounts, device secret, TLS key and certificate).
#ifndef KOLV_SYSLIB_ATOMIC_FILE_H_
#define KOLV_SYSLIB_ATOMIC_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kolvsys {

// The step of a replacement that failed.
enum class ReplaceStep {
  kNone,    // nothing failed
  kCreate,  // the temporary file could not be made
  kWrite,   // its mode, owner, content, fsync or close
  kRename,  // putting it in place (-EEXIST with `create_only`)
  kFolder,  // the folder's fsync, after the rename
};

// How ReplaceFileAtomic makes the new file. Mode and owner apply to the temporary file
// before the first byte is written, so the content is never more open than they say.
struct ReplaceOptions {
  // The mode of a new file, less the umask.
  mode_t mode = 0644;
  // `mode` exactly, whatever the umask and the replaced file's mode say.
  bool exact_mode = false;
  // The replaced file's owner, where the caller may give it (root); false: the caller's.
  bool keep_owner = true;
  // Makes the file only where nothing is at `path`: else -EEXIST and nothing written.
  bool create_only = false;
  // Not null: a failed fsync of the folder alone is 0, its -errno here (else 0).
  int* dir_sync_error = nullptr;
  // Not null: the step that failed, kNone on success (kFolder with `dir_sync_error`).
  ReplaceStep* failed_step = nullptr;
};

// Replaces `path` with a file holding `text`. The text goes to a new temporary file
// PATH.tmp.XXXXXXXX (8 random characters of [a-z0-9]) in the same folder, created with
// O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, so that nothing already there is opened (a FIFO
// or a device included; a name that is taken is tried again with another); it is
// written, fsynced, closed and renamed over `path`, then the folder is fsynced.
// Mode and owner: those of the regular file at `path` when there is one (its owner only
// where the caller may give it, i.e. as root); else `mode` less the umask; `options`
// changes both. `path` itself is replaced: a symbolic link there is replaced, not
// followed (callers that write through a link resolve it first). A lock against other
// writers of `path` is the caller's, held around the call.
// 0, or -errno. On a failure before the rename the temporary file is removed and `path`
// is as it was. When only the folder's fsync fails, `path` is already the new file, but
// it may not survive a power cut: -errno, or, with `dir_sync_error` given, 0 and that
// -errno in *dir_sync_error (0 when the folder was synced), for a caller that reports
// the change as made (and warns that it may not last).
int ReplaceFileAtomic(const std::string& path, std::string_view text,
                      const ReplaceOptions& options);

// The same with `mode` and `dir_sync_error` alone.
int ReplaceFileAtomic(const std::string& path, std::string_view text, mode_t mode,
                      int* dir_sync_error = nullptr);

// Removes the temporary files that ReplaceFileAtomic calls for `path` left when they
// were killed. Only for a caller that knows that no other replacement of `path` runs
// (a lock, a single writer).
void RemoveStaleTemps(const std::string& path);

}  // namespace kolvsys

#endif  // KOLV_SYSLIB_ATOMIC_FILE_H_
