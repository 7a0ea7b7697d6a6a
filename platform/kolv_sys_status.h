// SPDX-License-Identifier: Apache-2.0
/* The appliance's system library, status part: the interfaces it has, their live state
 * and leases, their clone settings and MAC switches, and its system log. For status
 * views; nothing here changes anything.
 *
 * Plain C, like kolv_sys.h. Every text argument is NUL-terminated. Results: 0 or more
 * on success, -1 with errno set on failure, unless a call says otherwise. */
#ifndef KOLV_PLATFORM_KOLV_SYS_STATUS_H_
#define KOLV_PLATFORM_KOLV_SYS_STATUS_H_

#include <stddef.h>
#include <stdint.h>

#include "kolv_sys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* An interface's role on the appliance. */
#define KOLV_NETIF_ROLE_LAN 0
#define KOLV_NETIF_ROLE_WAN 1

/* How an interface takes its IPv4 address. */
#define KOLV_NETIF_PROTO_DHCP 0
#define KOLV_NETIF_PROTO_STATIC 1
#define KOLV_NETIF_PROTO_OTHER 2 /* configured with a method the library does not run */

/* One configured interface. */
typedef struct KOLVNetIFEntry {
  char szIfname[16]; /* 0: the interface name, NUL-terminated */
  int32_t iRole;     /* 16: KOLV_NETIF_ROLE_* */
  int32_t iProto;    /* 20: KOLV_NETIF_PROTO_* */
} KOLVNetIFEntry;

/* One interface's live state. Addresses in network order; zero where there is none. */
typedef struct KOLVNetIFStatus {
  char szIfname[16];         /* 0 */
  int32_t iRole;             /* 16: KOLV_NETIF_ROLE_* */
  int32_t iProto;            /* 20: KOLV_NETIF_PROTO_* */
  int32_t blAdminUp;         /* 24: non-zero when set administratively up */
  int32_t blCarrier;         /* 28: non-zero when the link has a carrier */
  uint8_t abHwAddr[6];       /* 32: hardware address in use, first byte first */
  uint8_t abIPv4Addr[4];     /* 38: primary IPv4 address */
  uint8_t abIPv4Gateway[4];  /* 42: default gateway through this interface */
  uint8_t bIPv4Prefix;       /* 46: prefix length of the address, 0..32 */
  uint8_t bReserved;         /* 47 */
  int32_t blLease;           /* 48: non-zero when a DHCP lease is recorded */
  uint8_t abLeaseAddr[4];    /* 52: the leased address */
  uint8_t abLeaseServer[4];  /* 56: the DHCP server that gave it */
  uint32_t dwLeaseSeconds;   /* 60: the lease time the server granted */
  int64_t llLeaseObtained;   /* 64: when it was obtained or last renewed, Unix seconds */
  int64_t llLeaseExpires;    /* 72: when it ends unless renewed, Unix seconds */
  uint32_t dwProbeTimeoutMs; /* 80: the bound of a DHCP probe on this appliance */
  uint32_t dwReserved;       /* 84 */
} KOLVNetIFStatus;

/* A position in the system log, opaque to callers; all zero is its start. */
typedef struct KOLVLogPos {
  uint64_t qwFile;   /* 0 */
  uint64_t qwOffset; /* 8 */
} KOLVLogPos;

/* Flags that KOLVLogRead reports. */
#define KOLV_LOG_TRUNCATED 1u /* lines after the start position were left out (bounds) */
#define KOLV_LOG_GAP 2u       /* the start position's file was rotated away: lines lost */

/* An interface's stored clone setting and its factory MAC, as the MAC clone module
 * finds them. */
typedef struct KOLVNetIFClone {
  char szKey[20];        /* 0: the clone key, "macclone_" and the name's first 10 bytes */
  char szValue[20];      /* 20: its value as the module reads it (at most 19 bytes) */
  int32_t blStored;      /* 40: non-zero when the key is in the file */
  char szFactoryMac[13]; /* 44: the factory MAC text, 12 characters; "" when unreadable */
  uint8_t abReserved[3]; /* 57 */
} KOLVNetIFClone;

/* What the platform decided after a MAC switch of a DHCP interface. */
#define KOLV_SWITCH_WATCHING 1 /* waiting for a lease on the new MAC */
#define KOLV_SWITCH_BOUND 2    /* a lease came on the new MAC */
#define KOLV_SWITCH_REVERTED 3 /* none came in time: the previous MAC and setting are back */
typedef struct KOLVNetIFSwitch {
  uint8_t abFrom[6];  /* 0: the MAC before the switch */
  uint8_t abTo[6];    /* 6: the MAC switched to */
  int32_t iResult;    /* 12: KOLV_SWITCH_* */
  int64_t llStarted;  /* 16: when the switch began, Unix seconds */
  int64_t llDeadline; /* 24: when the watch gives up, Unix seconds */
  int64_t llEnded;    /* 32: when it was decided, Unix seconds; 0 while watching */
  char szReason[192]; /* 40: the decision in words, as logged; "" while watching */
} KOLVNetIFSwitch;

/* An IPv6 address of an interface. Lifetimes in seconds, 0xffffffff: forever. */
typedef struct KOLVNetIF6Addr {
  uint8_t abAddr[16];    /* 0: network order */
  uint8_t bPrefix;       /* 16: prefix length, 0..128 */
  uint8_t abReserved[3]; /* 17 */
  uint32_t dwValidS;     /* 20 */
  uint32_t dwPreferredS; /* 24 */
  uint32_t dwReserved;   /* 28 */
} KOLVNetIF6Addr;

#define KOLV_NETIF6_MAX_ADDRS 8

/* One interface's IPv6: addresses made by the kernel (link-local, SLAAC) and by the
 * DHCPv6 client, the router it learnt from router advertisements, the DUID its DHCPv6
 * client uses, and the client's lease. Zero where there is none. */
typedef struct KOLVNetIF6Status {
  uint8_t abLinkLocal[16];                      /* 0: the link-local address */
  uint8_t abRouter[16];                         /* 16: the default router (link-local) */
  uint8_t abDuid[20];                           /* 32: the DHCPv6 client's DUID */
  uint32_t dwDuidLen;                           /* 52: its length; 0 when DHCPv6 is off */
  uint32_t dwAddrCount;                         /* 56: entries of aAddrs in use */
  int32_t blLease;                              /* 60: non-zero with a DHCPv6 lease recorded */
  KOLVNetIF6Addr aAddrs[KOLV_NETIF6_MAX_ADDRS]; /* 64: the other addresses */
  uint8_t abLeaseAddr[16];                      /* 320: the leased address (zero: none) */
  uint32_t dwLeaseT1;                           /* 336: renew after, seconds */
  uint32_t dwLeaseT2;                           /* 340: rebind after, seconds */
  int64_t llLeaseObtained;                      /* 344: Unix seconds */
  char szDelegatedPrefix[48];                   /* 352: "2001:db8:1::/56"; "" when none */
  int32_t blDhcp6;                              /* 400: non-zero when DHCPv6 runs here */
  uint32_t dwReserved;                          /* 404 */
} KOLVNetIF6Status;

/* The state of a neighbour entry (the kernel's ARP and NDP table). */
#define KOLV_NEIGH_INCOMPLETE 1
#define KOLV_NEIGH_REACHABLE 2
#define KOLV_NEIGH_STALE 3
#define KOLV_NEIGH_DELAY 4
#define KOLV_NEIGH_PROBE 5
#define KOLV_NEIGH_FAILED 6
#define KOLV_NEIGH_PERMANENT 7
#define KOLV_NEIGH_NOARP 8

typedef struct KOLVNeighbour {
  char szIfname[16];   /* 0 */
  int32_t iFamily;     /* 16: 4 or 6 */
  int32_t iState;      /* 20: KOLV_NEIGH_* */
  uint8_t abAddr[16];  /* 24: the address, network order; IPv4 in the first 4 bytes */
  uint8_t abHwAddr[6]; /* 40: its MAC, first byte first */
  uint8_t blHwAddr;    /* 46: non-zero when the MAC is known */
  uint8_t bReserved;   /* 47 */
} KOLVNeighbour;

/* KOLV_STATIC_ASSERT: kolv_sys.h */
KOLV_STATIC_ASSERT(sizeof(KOLVNetIFEntry) == 24, "KOLVNetIFEntry is 24 bytes");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFStatus, abHwAddr) == 32, "KOLVNetIFStatus layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFStatus, blLease) == 48, "KOLVNetIFStatus layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFStatus, llLeaseObtained) == 64, "KOLVNetIFStatus layout");
KOLV_STATIC_ASSERT(sizeof(KOLVNetIFStatus) == 88, "KOLVNetIFStatus is 88 bytes");
KOLV_STATIC_ASSERT(sizeof(KOLVLogPos) == 16, "KOLVLogPos is 16 bytes");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFClone, szValue) == 20, "KOLVNetIFClone layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFClone, blStored) == 40, "KOLVNetIFClone layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFClone, szFactoryMac) == 44, "KOLVNetIFClone layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFClone, abReserved) == 57, "KOLVNetIFClone layout");
KOLV_STATIC_ASSERT(sizeof(KOLVNetIFClone) == 60, "KOLVNetIFClone is 60 bytes");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFSwitch, abTo) == 6, "KOLVNetIFSwitch layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFSwitch, iResult) == 12, "KOLVNetIFSwitch layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFSwitch, llStarted) == 16, "KOLVNetIFSwitch layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFSwitch, llDeadline) == 24, "KOLVNetIFSwitch layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFSwitch, llEnded) == 32, "KOLVNetIFSwitch layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIFSwitch, szReason) == 40, "KOLVNetIFSwitch layout");
KOLV_STATIC_ASSERT(sizeof(KOLVNetIFSwitch) == 232, "KOLVNetIFSwitch is 232 bytes");
KOLV_STATIC_ASSERT(sizeof(KOLVNetIF6Addr) == 32, "KOLVNetIF6Addr is 32 bytes");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIF6Status, dwDuidLen) == 52, "KOLVNetIF6Status layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIF6Status, aAddrs) == 64, "KOLVNetIF6Status layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIF6Status, abLeaseAddr) == 320, "KOLVNetIF6Status layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIF6Status, llLeaseObtained) == 344, "KOLVNetIF6Status layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNetIF6Status, blDhcp6) == 400, "KOLVNetIF6Status layout");
KOLV_STATIC_ASSERT(sizeof(KOLVNetIF6Status) == 408, "KOLVNetIF6Status is 408 bytes");
KOLV_STATIC_ASSERT(offsetof(KOLVNeighbour, abAddr) == 24, "KOLVNeighbour layout");
KOLV_STATIC_ASSERT(offsetof(KOLVNeighbour, abHwAddr) == 40, "KOLVNeighbour layout");
KOLV_STATIC_ASSERT(sizeof(KOLVNeighbour) == 48, "KOLVNeighbour is 48 bytes");

/* Fills entries[0..max) with the appliance's configured interfaces, in their configured
 * order (flags: 0). Returns how many are configured, which may exceed max (then only the
 * first max are written). */
KOLV_SYS_API int KOLVNetIFList(KOLVNetIFEntry* entries, size_t max, int flags);

/* Fills *status with the live state of interface `ifname` (flags: 0): link, address in
 * use, IPv4 settings, and for a DHCP interface the lease its client recorded.
 * -1 with ENODEV: no such interface. */
KOLV_SYS_API int KOLVNetIFGetStatus(const char* ifname, int flags, KOLVNetIFStatus* status);

/* Copies the newest whole lines of the system log that follow *from (NULL or all zero:
 * the oldest kept line) into buf: at most maxLines lines and size - 1 bytes, each line
 * ending in '\n', NUL-terminated. *end (may be NULL) gets the position after the newest
 * whole line, for the next call; *flags (may be NULL) gets KOLV_LOG_* bits. Returns the
 * number of lines copied; 0 also when the appliance keeps no log yet. */
KOLV_SYS_API int KOLVLogRead(const KOLVLogPos* from, size_t maxLines, char* buf, size_t size,
                             KOLVLogPos* end, uint32_t* flags);

/* Fills *clone for `ifname` (flags: 0). -1 with errno when the clone setting cannot be
 * read; an unreadable factory MAC file is not an error (szFactoryMac ""). */
KOLV_SYS_API int KOLVNetIFGetClone(const char* ifname, int flags, KOLVNetIFClone* clone);

/* Fills *sw with the last watched switch of `ifname` (flags: 0). -1 with ENOENT when it
 * has had none. */
KOLV_SYS_API int KOLVNetIFGetSwitch(const char* ifname, int flags, KOLVNetIFSwitch* sw);

/* Fills *status with the IPv6 state of `ifname` (flags: 0): its link-local address,
 * up to KOLV_NETIF6_MAX_ADDRS other addresses, the default router, the DUID of its
 * DHCPv6 client (DUID-LL of the MAC in use) and the lease that client recorded.
 * -1 with ENODEV: no such interface. */
KOLV_SYS_API int KOLVNetIFGetIPv6(const char* ifname, int flags, KOLVNetIF6Status* status);

/* Fills entries[0..max) with the neighbour entries (IPv4 ARP and IPv6 NDP) of `ifname`,
 * or of every LAN interface when ifname is NULL or "" (flags: 0). Returns how many there
 * are, which may exceed max (then only the first max are written). */
KOLV_SYS_API int KOLVNetNeighbours(const char* ifname, KOLVNeighbour* entries, size_t max,
                                   int flags);

#ifdef __cplusplus
}
#endif

#endif /* KOLV_PLATFORM_KOLV_SYS_STATUS_H_ */
