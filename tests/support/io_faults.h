// SPDX-License-Identifier: Apache-2.0
// Faults injected into the calls that write a file: write, fsync, rename (renameat2 and
// link too) and close, wrapped at link time (-Wl,--wrap, given by the library
// kolvtest_iofaults to the program that links it). Disarmed, each call is the real one.
#ifndef KOLV_TESTS_SUPPORT_IO_FAULTS_H_
#define KOLV_TESTS_SUPPORT_IO_FAULTS_H_

namespace kolvtest {

// The kinds of call that can fail; kRename stands for rename, renameat2 and link.
enum IoCall { kWrite, kFsync, kRename, kClose, kIoCalls };
inline const char* const kIoCallNames[] = {"write", "fsync", "rename", "close"};

// What the wrappers do while armed: fail the nth call of one kind with `err`, make
// every write short, or answer renameat2 as a file system without its flags does.
struct IoFaults {
  bool armed = false;
  int kind = -1;  // an IoCall; -1 fails nothing (counts only)
  int nth = 0;
  int err = 0;
  bool short_writes = false;
  bool no_rename_flags = false;  // renameat2 with flags: EINVAL, uncounted
  int seen[kIoCalls] = {};       // calls of each kind while armed
  bool fired = false;
  bool fired_on_written_file = false;  // the failed close was of a descriptor open for writing
  bool fired_on_folder = false;        // the failed fsync was of a folder
};

// The one set of faults of the program; reset it (= IoFaults()) after each case.
extern IoFaults g_io_faults;

}  // namespace kolvtest

#endif  // KOLV_TESTS_SUPPORT_IO_FAULTS_H_
