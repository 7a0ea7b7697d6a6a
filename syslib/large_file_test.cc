// SPDX-License-Identifier: Apache-2.0
// The build's own check that it has 64-bit file offsets and time on every target.
// Without them a 32-bit build's readdir fails with EOVERFLOW under a 64-bit kernel on
// a filesystem with 64-bit directory offsets (ext4), so the key-value file's removal
// of stale temporary files would do nothing (KvFileTest sees that at run time).
#include <sys/types.h>
#include <time.h>

static_assert(sizeof(off_t) == 8, "build with -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(ino_t) == 8, "build with -D_FILE_OFFSET_BITS=64");
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
static_assert(sizeof(time_t) == 8, "build with -D_TIME_BITS=64 (glibc 2.34 and later)");
#endif
