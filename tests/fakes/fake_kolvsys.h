// SPDX-License-Identifier: Apache-2.0
// A system library for tests: it records every call with its arguments in one ordered
// log, and each test scripts results and effects. Unscripted, it is a small dummy
// backend: an in-memory key-value store, programs that succeed, interfaces that exist.
#ifndef KOLV_TESTS_FAKES_FAKE_KOLVSYS_H_
#define KOLV_TESTS_FAKES_FAKE_KOLVSYS_H_

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kolv_sys.h"
#include "kolv_sys_status.h"

namespace kolvfake {

struct SysCall {
  // The call as text: name and arguments, e.g.
  // "ORVACExec /sbin/ifconfig|eth0|hw|ether|001122334455" (a NULL text shows as "(null)").
  std::string text;
  NetCardInfo card;           // the record as given to KOLVNetIFGetInfoEx,
                              // KOLVIGetDHCPTestNetInfo and KOLVNetSetCard1
  NetServiceOptions options;  // ORVANetService: the options given
};

struct FakeSys {
  // Results and effects; every call returns its result unchanged.
  int ifGetInfoResult = 0;
  NetCardInfo ifInfo{};  // written into the caller's record unless the result is -1
                         // (szIfname is set from the name when left empty)
  int getKeyResult = 0;  // negative: nothing is written into the buffer
  int setKeyResult = 0;  // negative: nothing is stored
  int execResult = 0;
  int dhcpTestResult = 0;
  std::function<void(NetCardInfo*)> dhcpTestEffect;  // what the probe writes into the record
  int stopResult = 0;
  int setCardResult = 0;
  int netServiceResult = 0;
  // KOLVNetIFGetClone: `clone` written into the caller's record, unless cloneResult is
  // -1: then errno is cloneErrno and nothing is written.
  int cloneResult = 0;
  int cloneErrno = EIO;
  KOLVNetIFClone clone{};
  // KOLVNetIFGetSwitch: none by default (-1 with switchErrno); any other result writes
  // `lastSwitch` into the caller's record.
  int switchResult = -1;
  int switchErrno = ENOENT;
  KOLVNetIFSwitch lastSwitch{};

  // The key-value files: (path, key) -> value.
  std::map<std::pair<std::string, std::string>, std::string> store;

  std::vector<SysCall> calls;

  // The calls' texts, in order.
  std::vector<std::string> Texts() const;
};

// The fake's one state; Reset() restores the defaults and clears the log and the store.
FakeSys& Sys();
void ResetSys();

}  // namespace kolvfake

#endif  // KOLV_TESTS_FAKES_FAKE_KOLVSYS_H_
