// SPDX-License-Identifier: Apache-2.0
/* The appliance's system library: configuration file, programs, network interfaces.
 *
 * Plain C so that a C library can provide it. Every text argument is NUL-terminated.
 * Results: 0 or more on success, negative on failure, unless a call says otherwise. */
#ifndef KOLV_PLATFORM_KOLV_SYS_H_
#define KOLV_PLATFORM_KOLV_SYS_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KOLV_SYS_API __attribute__((visibility("default")))
#else
#define KOLV_SYS_API
#endif

/* One network interface's state and settings. The module reads blManual and blActive
 * and writes abHwAddr; the other bytes belong to the system library. */
typedef struct NetCardInfo {
  int32_t blManual;         /* 0: non-zero when the address is configured manually */
  int32_t blActive;         /* 4: non-zero when the interface is up with a link */
  char szIfname[16];        /* 8: the interface name, NUL-terminated */
  uint8_t abHwAddr[6];      /* 24: hardware address, first byte first */
  uint8_t abIPv4Addr[4];    /* 30: IPv4 address, network order */
  uint8_t abIPv4Netmask[4]; /* 34: IPv4 netmask, network order */
  uint8_t abIPv4Gateway[4]; /* 38: IPv4 default gateway, network order */
  uint8_t abReserved[30];   /* 42: reserved to the system library */
} NetCardInfo;

/* Options of ORVANetService: four words in the platform's byte order. */
typedef struct NetServiceOptions {
  uint32_t dwMode;        /* 0 */
  uint32_t dwFlags;       /* 4: bit 0 set by the MAC clone switch */
  uint32_t dwReserved[2]; /* 8 */
} NetServiceOptions;

/* The layout checks of the platform headers, in C (C11) and C++ alike. */
#ifdef __cplusplus
#define KOLV_STATIC_ASSERT static_assert
#else
#define KOLV_STATIC_ASSERT _Static_assert
#endif
KOLV_STATIC_ASSERT(sizeof(NetCardInfo) == 72, "NetCardInfo is 72 bytes");
KOLV_STATIC_ASSERT(offsetof(NetCardInfo, blManual) == 0, "NetCardInfo layout");
KOLV_STATIC_ASSERT(offsetof(NetCardInfo, blActive) == 4, "NetCardInfo layout");
KOLV_STATIC_ASSERT(offsetof(NetCardInfo, szIfname) == 8, "NetCardInfo layout");
KOLV_STATIC_ASSERT(offsetof(NetCardInfo, abHwAddr) == 24, "NetCardInfo layout");
KOLV_STATIC_ASSERT(offsetof(NetCardInfo, abIPv4Addr) == 30, "NetCardInfo layout");
KOLV_STATIC_ASSERT(sizeof(NetServiceOptions) == 16, "NetServiceOptions is 16 bytes");
KOLV_STATIC_ASSERT(offsetof(NetServiceOptions, dwFlags) == 4, "NetServiceOptions layout");

/* Service selector and action of ORVANetService that the MAC clone switch uses. */
#define KOLV_NETSERVICE_ALL 0x200000u
#define KOLV_NETSERVICE_RESTART 3

/* Fills *info with the state of interface `ifname` (flags: 0). -1: no such interface. */
KOLV_SYS_API int KOLVNetIFGetInfoEx(const char* ifname, int flags, NetCardInfo* info);

/* Copies the value of `key` in file `path` into `value` (cut to `size` - 1 bytes, always
 * NUL-terminated; flags: 0). 0 also when the key or file is absent (buffer untouched). */
KOLV_SYS_API int ORVACFileGetKeyValue(const char* path, const char* key, char* value, size_t size,
                                      int flags);

/* Stores `value` under `key` in file `path`, replacing the file atomically (flags: 0).
 * 0 once the new file has replaced the old one: a folder fsync that fails after that is
 * logged as a warning (the change may not survive a power cut), not reported. */
KOLV_SYS_API int ORVACFileSetKeyValue(const char* path, const char* key, const char* value,
                                      int flags);

/* Runs program `path` with up to four arguments (a NULL argument ends the list), no shell,
 * and waits for it: the raw wait status, or -1 when it cannot be started. */
KOLV_SYS_API int ORVACExec(const char* path, const char* arg1, const char* arg2, const char* arg3,
                           const char* arg4);

/* DHCP probe on info's interface with info's hardware address; an offer fills info's IPv4
 * settings and gives 0; no offer in time gives -1. Changes nothing on the interface. */
KOLV_SYS_API int KOLVIGetDHCPTestNetInfo(NetCardInfo* info);

/* Stops the services that must stop before an interface's IP address changes. */
KOLV_SYS_API int ORVAServiceStopBeforeIPChange(void);

/* Applies *info to its interface (flags: 0): a DHCP interface takes a new lease, a static
 * one gets the record's address. */
KOLV_SYS_API int KOLVNetSetCard1(const NetCardInfo* info, int flags);

/* Controls the network services selected by `service` (KOLV_NETSERVICE_ALL) with `action`
 * (KOLV_NETSERVICE_RESTART) and the options in *opts. */
KOLV_SYS_API int ORVANetService(uint32_t service, int action, NetServiceOptions* opts);

#ifdef __cplusplus
}
#endif

#endif /* KOLV_PLATFORM_KOLV_SYS_H_ */
