// SPDX-License-Identifier: Apache-2.0
// MAC address cloning web API module: "KOLV.Core.Network.MACClone", version 1.
//
// The host finds the module's table through GetAPITable() and calls a row's entry
// function once per request. Each request gets one MACCloneHandler that holds all of
// its state; a deferred `set` keeps its handler until the registered callback has run.
#ifndef KOLV_MACCLONE_MACCLONE_HANDLER_H_
#define KOLV_MACCLONE_MACCLONE_HANDLER_H_

#include <json/value.h>

#include <string>

#include "kolv_sys.h"
#include "kolv_webapi.h"

#if defined(__GNUC__)
#define MACCLONE_EXPORT __attribute__((visibility("default")))
#else
#define MACCLONE_EXPORT
#endif

extern "C" {
// The API table: the rows of get, set and getRemoteMACAddress, then an all-zero row.
MACCLONE_EXPORT extern const APITableEntry gTable[4];

// Returns &gTable[0], the same pointer on every call.
MACCLONE_EXPORT const APITableEntry* GetAPITable(void);
}

// Entry functions of the three methods, reached through gTable. Each serves one
// request and reports its outcome to `response` only.
void Get(KOLV::APIRequest* request, KOLV::APIResponse* response);
void Set(KOLV::APIRequest* request, KOLV::APIResponse* response);
void GetRemoteMACAddress(KOLV::APIRequest* request, KOLV::APIResponse* response);

// State and steps of one request. Every int step returns 0 on success and a negative
// value on failure, after it has reported the failure to the response itself (except
// ConvertMACFormat, whose caller reports).
class MACCloneHandler {
 public:
  // Neither pointer is owned; both must stay valid while the handler is used.
  MACCloneHandler(KOLV::APIRequest* pRequest, KOLV::APIResponse* pResponse);
  ~MACCloneHandler();
  MACCloneHandler(const MACCloneHandler&) = delete;
  MACCloneHandler& operator=(const MACCloneHandler&) = delete;

  // Body of `get`: the stored clone state of the interface `ifname`.
  int Get();
  // Body of `getRemoteMACAddress`: the client's MAC from the ARP table.
  int GetRemoteMACAddress();
  // Body of `set`: applies a changed clone setting, at once or deferred to Callback.
  int Set();

  // The deferred switch; `arg` is the handler that registered it, which it destroys.
  static void Callback(void* arg);

  // True when Set() has registered Callback with the response; the callback then owns
  // the handler.
  bool CallbackRegistered() const { return _blCallbackRegistered; }

 private:
  friend class MACCloneHandlerPeer;  // unit tests

  int GetData();
  int CheckData();
  int LoadData();
  int SetMAC();
  int WriteConf();
  int ConvertMACFormat();
  int SetNetwork();
  bool NeedSetMACClone();
  int ApplyMACClone();
  bool IsVlanIfname();
  // The MAC text that a set puts on the interface: the requested one, or the factory
  // one when cloning is turned off.
  const std::string& TargetMAC() const;

  KOLV::APIRequest* _pRequest;
  KOLV::APIResponse* _pResponse;
  Json::Value _jsData;
  std::string _strIfname;
  std::string _strMAC;
  std::string _strMACOld;
  std::string _strMACOrig;
  bool _blEnabledMACClone;
  bool _blEnabledMACCloneOld;
  NetCardInfo _NetInfo;
  bool _blCallbackRegistered;
};

#endif  // KOLV_MACCLONE_MACCLONE_HANDLER_H_
