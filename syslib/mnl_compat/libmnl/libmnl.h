// SPDX-License-Identifier: Apache-2.0
// The part of libmnl's interface that libkolvsys uses, for a target whose libmnl
// cannot be had (KOLVSYS_BUNDLED_MNL; scripts/cross-test mips when Debian's source
// package cannot be fetched). Same names and semantics as libmnl 1.0.
#ifndef KOLV_SYSLIB_MNL_COMPAT_LIBMNL_H_
#define KOLV_SYSLIB_MNL_COMPAT_LIBMNL_H_

#include <linux/netlink.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MNL_SOCKET_AUTOPID 0
#define MNL_ALIGNTO 4
#define MNL_ALIGN(len) (((len) + MNL_ALIGNTO - 1) & ~(MNL_ALIGNTO - 1))
#define MNL_NLMSG_HDRLEN MNL_ALIGN(sizeof(struct nlmsghdr))
#define MNL_ATTR_HDRLEN MNL_ALIGN(sizeof(struct nlattr))

#define MNL_CB_ERROR -1
#define MNL_CB_STOP 0
#define MNL_CB_OK 1

struct mnl_socket;
typedef int (*mnl_cb_t)(const struct nlmsghdr* nlh, void* data);
typedef int (*mnl_attr_cb_t)(const struct nlattr* attr, void* data);

struct mnl_socket* mnl_socket_open2(int bus, int flags);
int mnl_socket_bind(struct mnl_socket* nl, unsigned int groups, pid_t pid);
int mnl_socket_close(struct mnl_socket* nl);
unsigned int mnl_socket_get_portid(const struct mnl_socket* nl);
ssize_t mnl_socket_sendto(const struct mnl_socket* nl, const void* req, size_t siz);
ssize_t mnl_socket_recvfrom(const struct mnl_socket* nl, void* buf, size_t siz);
int mnl_socket_setsockopt(const struct mnl_socket* nl, int type, void* buf, socklen_t len);

struct nlmsghdr* mnl_nlmsg_put_header(void* buf);
void* mnl_nlmsg_put_extra_header(struct nlmsghdr* nlh, size_t size);
void* mnl_nlmsg_get_payload(const struct nlmsghdr* nlh);

uint16_t mnl_attr_get_type(const struct nlattr* attr);
uint16_t mnl_attr_get_payload_len(const struct nlattr* attr);
void* mnl_attr_get_payload(const struct nlattr* attr);
uint32_t mnl_attr_get_u32(const struct nlattr* attr);
const char* mnl_attr_get_str(const struct nlattr* attr);
void mnl_attr_put(struct nlmsghdr* nlh, uint16_t type, size_t len, const void* data);
void mnl_attr_put_u32(struct nlmsghdr* nlh, uint16_t type, uint32_t data);
void mnl_attr_put_strz(struct nlmsghdr* nlh, uint16_t type, const char* data);
int mnl_attr_type_valid(const struct nlattr* attr, uint16_t maxtype);
int mnl_attr_parse(const struct nlmsghdr* nlh, unsigned int offset, mnl_attr_cb_t cb, void* data);

int mnl_cb_run(const void* buf, size_t numbytes, unsigned int seq, unsigned int portid,
               mnl_cb_t cb_data, void* data);

#ifdef __cplusplus
}
#endif

#endif  // KOLV_SYSLIB_MNL_COMPAT_LIBMNL_H_
