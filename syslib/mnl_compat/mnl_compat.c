// SPDX-License-Identifier: Apache-2.0
// libmnl's calls of libmnl/libmnl.h beside this file (see there).
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libmnl/libmnl.h"

struct mnl_socket {
  int fd;
  struct sockaddr_nl addr;
};

struct mnl_socket* mnl_socket_open2(int bus, int flags) {
  struct mnl_socket* nl = calloc(1, sizeof *nl);
  if (!nl) return NULL;
  nl->fd = socket(AF_NETLINK, SOCK_RAW | flags, bus);
  if (nl->fd < 0) {
    free(nl);
    return NULL;
  }
  return nl;
}

int mnl_socket_bind(struct mnl_socket* nl, unsigned int groups, pid_t pid) {
  nl->addr.nl_family = AF_NETLINK;
  nl->addr.nl_groups = groups;
  nl->addr.nl_pid = (uint32_t)pid;
  if (bind(nl->fd, (struct sockaddr*)&nl->addr, sizeof nl->addr) < 0) return -1;
  socklen_t len = sizeof nl->addr;
  if (getsockname(nl->fd, (struct sockaddr*)&nl->addr, &len) < 0) return -1;
  if (len != sizeof nl->addr || nl->addr.nl_family != AF_NETLINK) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int mnl_socket_close(struct mnl_socket* nl) {
  int rc = close(nl->fd);
  free(nl);
  return rc;
}

unsigned int mnl_socket_get_portid(const struct mnl_socket* nl) { return nl->addr.nl_pid; }

ssize_t mnl_socket_sendto(const struct mnl_socket* nl, const void* req, size_t siz) {
  static const struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
  return sendto(nl->fd, req, siz, 0, (const struct sockaddr*)&kernel, sizeof kernel);
}

ssize_t mnl_socket_recvfrom(const struct mnl_socket* nl, void* buf, size_t siz) {
  struct sockaddr_nl from;
  struct iovec iov = {.iov_base = buf, .iov_len = siz};
  struct msghdr msg = {
      .msg_name = &from, .msg_namelen = sizeof from, .msg_iov = &iov, .msg_iovlen = 1};
  ssize_t n = recvmsg(nl->fd, &msg, 0);
  if (n < 0) return n;
  if (msg.msg_flags & MSG_TRUNC) {
    errno = ENOSPC;
    return -1;
  }
  if (msg.msg_namelen != sizeof from) {
    errno = EINVAL;
    return -1;
  }
  return n;
}

int mnl_socket_setsockopt(const struct mnl_socket* nl, int type, void* buf, socklen_t len) {
  return setsockopt(nl->fd, SOL_NETLINK, type, buf, len);
}

struct nlmsghdr* mnl_nlmsg_put_header(void* buf) {
  struct nlmsghdr* nlh = buf;
  memset(buf, 0, MNL_NLMSG_HDRLEN);
  nlh->nlmsg_len = MNL_NLMSG_HDRLEN;
  return nlh;
}

void* mnl_nlmsg_put_extra_header(struct nlmsghdr* nlh, size_t size) {
  char* p = (char*)nlh + nlh->nlmsg_len;
  nlh->nlmsg_len += MNL_ALIGN(size);
  memset(p, 0, MNL_ALIGN(size));
  return p;
}

void* mnl_nlmsg_get_payload(const struct nlmsghdr* nlh) { return (char*)nlh + MNL_NLMSG_HDRLEN; }

uint16_t mnl_attr_get_type(const struct nlattr* attr) { return attr->nla_type & NLA_TYPE_MASK; }

uint16_t mnl_attr_get_payload_len(const struct nlattr* attr) {
  return (uint16_t)(attr->nla_len - MNL_ATTR_HDRLEN);
}

void* mnl_attr_get_payload(const struct nlattr* attr) { return (char*)attr + MNL_ATTR_HDRLEN; }

uint32_t mnl_attr_get_u32(const struct nlattr* attr) {
  uint32_t v;
  memcpy(&v, mnl_attr_get_payload(attr), sizeof v);
  return v;
}

const char* mnl_attr_get_str(const struct nlattr* attr) { return mnl_attr_get_payload(attr); }

void mnl_attr_put(struct nlmsghdr* nlh, uint16_t type, size_t len, const void* data) {
  struct nlattr* attr = (struct nlattr*)((char*)nlh + MNL_ALIGN(nlh->nlmsg_len));
  const uint16_t payload = (uint16_t)(MNL_ATTR_HDRLEN + len);
  attr->nla_type = type;
  attr->nla_len = payload;
  memcpy(mnl_attr_get_payload(attr), data, len);
  memset((char*)attr + payload, 0, MNL_ALIGN(payload) - payload);
  nlh->nlmsg_len += MNL_ALIGN(payload);
}

void mnl_attr_put_u32(struct nlmsghdr* nlh, uint16_t type, uint32_t data) {
  mnl_attr_put(nlh, type, sizeof data, &data);
}

void mnl_attr_put_strz(struct nlmsghdr* nlh, uint16_t type, const char* data) {
  mnl_attr_put(nlh, type, strlen(data) + 1, data);
}

int mnl_attr_type_valid(const struct nlattr* attr, uint16_t maxtype) {
  if (mnl_attr_get_type(attr) > maxtype) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return 1;
}

int mnl_attr_parse(const struct nlmsghdr* nlh, unsigned int offset, mnl_attr_cb_t cb, void* data) {
  const char* p = (const char*)mnl_nlmsg_get_payload(nlh) + MNL_ALIGN(offset);
  const char* end = (const char*)nlh + nlh->nlmsg_len;
  while (end - p >= (ptrdiff_t)sizeof(struct nlattr)) {
    const struct nlattr* attr = (const struct nlattr*)p;
    if (attr->nla_len < sizeof(struct nlattr) || attr->nla_len > end - p) break;
    int rc = cb(attr, data);
    if (rc <= MNL_CB_STOP) return rc;
    p += MNL_ALIGN(attr->nla_len);
  }
  return MNL_CB_OK;
}

int mnl_cb_run(const void* buf, size_t numbytes, unsigned int seq, unsigned int portid,
               mnl_cb_t cb_data, void* data) {
  const char* p = buf;
  size_t len = numbytes;
  int rc = MNL_CB_OK;
  while (len >= sizeof(struct nlmsghdr)) {
    const struct nlmsghdr* nlh = (const struct nlmsghdr*)p;
    if (nlh->nlmsg_len < sizeof(struct nlmsghdr) || nlh->nlmsg_len > len) break;
    if (nlh->nlmsg_pid && portid && nlh->nlmsg_pid != portid) {
      errno = ESRCH;
      return MNL_CB_ERROR;
    }
    if (nlh->nlmsg_seq && seq && nlh->nlmsg_seq != seq) {
      errno = EPROTO;
      return MNL_CB_ERROR;
    }
    if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) {
      errno = EINTR;
      return MNL_CB_ERROR;
    }
    if (nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
      if (cb_data && (rc = cb_data(nlh, data)) <= MNL_CB_STOP) return rc;
    } else if (nlh->nlmsg_type == NLMSG_ERROR) {
      const struct nlmsgerr* err = mnl_nlmsg_get_payload(nlh);
      if (nlh->nlmsg_len < MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof *err)) {
        errno = EBADMSG;
        return MNL_CB_ERROR;
      }
      errno = err->error < 0 ? -err->error : err->error;
      return err->error == 0 ? MNL_CB_STOP : MNL_CB_ERROR;
    } else if (nlh->nlmsg_type == NLMSG_DONE) {
      return MNL_CB_STOP;
    }
    const size_t step = MNL_ALIGN(nlh->nlmsg_len);
    if (step >= len) break;
    p += step;
    len -= step;
  }
  return rc;
}
