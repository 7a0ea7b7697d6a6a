// SPDX-License-Identifier: Apache-2.0
// The network status module: "KOLV.Core.Network.Status" version 1.
//
//   list                               {"interfaces": [{"ifname", "role", "proto"}, ...]}
//   get (ifname)                       one interface's live state, stored clone setting
//                                      and lease
//   log (cursor?, limit?, host_only?)  the newest lines of the system log
//   neighbours (ifname?)               the neighbour entries (ARP, NDP) of the LAN
//
// Errors: 4302 a parameter missing or of the wrong type (payload: its name), 4300 the
// operation failed (null payload; the reason goes to syslog).
#ifndef KOLV_NETSTATUS_NETSTATUS_H_
#define KOLV_NETSTATUS_NETSTATUS_H_

#include <string>

#include "kolv_webapi.h"

namespace netstatus {

void List(KOLV::APIRequest* request, KOLV::APIResponse* response);
void Get(KOLV::APIRequest* request, KOLV::APIResponse* response);
void Log(KOLV::APIRequest* request, KOLV::APIResponse* response);
// {"neighbours": [{"ifname", "family" "ipv4"|"ipv6", "address", "mac" (null when not
// known), "state"}], "truncated"}: of `ifname`, else of every LAN interface.
void Neighbours(KOLV::APIRequest* request, KOLV::APIResponse* response);

// get's "ipv6" member for `ifname`: {link_local, addresses: [{address, prefix_len,
// valid_s, preferred_s}], default_router, duid, lease: {address, t1, t2, obtained,
// delegated_prefix}}; null when the library cannot read it (logged).
Json::Value Ipv6Status(const std::string& ifname);

// Bounds of `log`.
constexpr int kDefaultLogLines = 200;
constexpr int kMaxLogLines = 1000;
constexpr size_t kMaxLogBytes = 256 * 1024;

}  // namespace netstatus

#define NETSTATUS_EXPORT __attribute__((visibility("default")))

extern "C" {
// The table: the four methods and the end row.
NETSTATUS_EXPORT extern const APITableEntry gTable[5];
// Returns &gTable[0], the same pointer on every call.
NETSTATUS_EXPORT const APITableEntry* GetAPITable(void);
}

#endif  // KOLV_NETSTATUS_NETSTATUS_H_
