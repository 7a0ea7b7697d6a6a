// SPDX-License-Identifier: Apache-2.0
#include "tls_identity.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "durable_file.h"
#include "util.h"

namespace kolvhost {
namespace {

constexpr time_t kValidDays = 825;  // what browsers take for a server certificate
constexpr time_t kRenewDays = 30;   // a certificate this close to its end is made anew
constexpr size_t kMaxPem = 64 * 1024;

// The raw address of an IP literal (4 or 16 bytes), else empty.
std::string IpBytes(std::string name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  unsigned char buf[16];
  if (inet_pton(AF_INET, name.c_str(), buf) == 1) return std::string(buf, buf + 4);
  if (inet_pton(AF_INET6, name.c_str(), buf) == 1) return std::string(buf, buf + 16);
  return "";
}

std::string GnutlsError(const char* what, int rc) {
  return std::string(what) + ": " + gnutls_strerror(rc);
}

// Owns one GnuTLS object.
struct Key {
  gnutls_x509_privkey_t k = nullptr;
  ~Key() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};
struct Crt {
  gnutls_x509_crt_t c = nullptr;
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

gnutls_datum_t Datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
          static_cast<unsigned>(s.size())};
}

std::string Take(gnutls_datum_t* d) {
  std::string s(reinterpret_cast<char*>(d->data), d->size);
  gnutls_memset(d->data, 0, d->size);
  gnutls_free(d->data);
  return s;
}

// Writes `data` to `path` with exactly `mode` (from the first byte on), through the one
// atomic writer; a temporary file left is a killed start's (one host per state folder).
bool WriteAtomically(const std::string& path, const std::string& data, mode_t mode,
                     std::string* error) {
  kolvsys::RemoveStaleTemps(path);
  kolvsys::ReplaceOptions options;
  options.mode = mode;
  options.exact_mode = true;
  options.keep_owner = false;
  const int rc = WriteHostFile(path, data, options);
  if (rc != 0) *error = path + ": " + std::strerror(-rc);
  return rc == 0;
}

// Reads a PEM file; `secret`: it must be mode 0600. 0 read, -1 missing, -2 refused.
int ReadPem(const std::string& path, bool secret, std::string* text, std::string* error) {
  const kolvsys::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) return -1;
  if (!fd.valid()) {
    *error = path + ": " +
             (errno == ELOOP ? "a symbolic link (give the file itself)" : std::strerror(errno));
    return -2;
  }
  struct stat st {};
  int rc = -2;
  if (fstat(fd.get(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
  } else if (secret && (st.st_mode & 07777) != 0600) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = path + ": mode " + mode + ", not 0600 (chmod 600)";
  } else if (st.st_size > static_cast<off_t>(kMaxPem)) {
    *error = path + ": larger than a PEM key or certificate";
  } else {
    text->assign(static_cast<size_t>(st.st_size), '\0');
    const ssize_t n = read(fd.get(), text->data(), text->size());
    if (n == static_cast<ssize_t>(text->size())) {
      rc = 0;
    } else {
      *error = path + ": " + (n < 0 ? std::strerror(errno) : "short read");
      gnutls_memset(text->data(), 0, text->size());
      text->clear();
    }
  }
  return rc;
}

// True when `crt` belongs to `key`, covers every one of `names` and is not near its end.
bool CertFits(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key,
              const std::vector<std::string>& names, std::string* why) {
  unsigned char a[64], b[64];
  size_t na = sizeof a, nb = sizeof b;
  if (gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, a, &na) != 0 ||
      gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, b, &nb) != 0 || na != nb ||
      std::memcmp(a, b, na) != 0) {
    *why = "it is not the key's";
    return false;
  }
  const time_t end = gnutls_x509_crt_get_expiration_time(crt);
  if (end != static_cast<time_t>(-1) && end - time(nullptr) < kRenewDays * 86400) {
    *why = "it ends within " + std::to_string(kRenewDays) + " days";
    return false;
  }
  for (const auto& name : names) {
    const std::string ip = IpBytes(name);
    const bool covered = ip.empty() ? gnutls_x509_crt_check_hostname2(crt, name.c_str(), 0) != 0
                                    : gnutls_x509_crt_check_ip(
                                          crt, reinterpret_cast<const unsigned char*>(ip.data()),
                                          static_cast<unsigned>(ip.size()), 0) != 0;
    if (!covered) {
      *why = "it does not name " + name;
      return false;
    }
  }
  return true;
}

// A self-signed certificate of `key` for `names`, as PEM.
bool MakeCertificate(gnutls_x509_privkey_t key, const std::vector<std::string>& names,
                     std::string* pem, std::string* error) {
  Crt crt;
  int rc = gnutls_x509_crt_init(&crt.c);
  unsigned char serial[16];
  if (rc == 0 && getrandom(serial, sizeof serial, 0) != static_cast<ssize_t>(sizeof serial)) {
    *error = std::string("no random serial number: ") + std::strerror(errno);
    return false;
  }
  serial[0] &= 0x7f;  // a positive number
  const time_t now = time(nullptr);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || !ValidTlsName(host) || IpBytes(host).size())
    std::strcpy(host, "kolv-webapid");
  if (rc == 0) rc = gnutls_x509_crt_set_version(crt.c, 3);
  if (rc == 0) rc = gnutls_x509_crt_set_serial(crt.c, serial, sizeof serial);
  if (rc == 0) rc = gnutls_x509_crt_set_activation_time(crt.c, now - 86400);
  if (rc == 0) rc = gnutls_x509_crt_set_expiration_time(crt.c, now + kValidDays * 86400);
  if (rc == 0)
    rc = gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, host,
                                       static_cast<unsigned>(std::strlen(host)));
  for (const auto& name : names) {
    if (rc != 0) break;
    const std::string ip = IpBytes(name);
    rc = ip.empty() ? gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, name.data(),
                                                           static_cast<unsigned>(name.size()),
                                                           GNUTLS_FSAN_APPEND)
                    : gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_IPADDRESS, ip.data(),
                                                           static_cast<unsigned>(ip.size()),
                                                           GNUTLS_FSAN_APPEND);
  }
  if (rc == 0) rc = gnutls_x509_crt_set_basic_constraints(crt.c, 0, -1);
  if (rc == 0) rc = gnutls_x509_crt_set_key_purpose_oid(crt.c, GNUTLS_KP_TLS_WWW_SERVER, 0);
  if (rc == 0) rc = gnutls_x509_crt_set_key(crt.c, key);
  if (rc == 0) rc = gnutls_x509_crt_sign2(crt.c, crt.c, key, GNUTLS_DIG_SHA256, 0);
  gnutls_datum_t out{};
  if (rc == 0) rc = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_PEM, &out);
  if (rc != 0) {
    *error = GnutlsError("cannot make a TLS certificate", rc);
    return false;
  }
  *pem = Take(&out);
  return true;
}

}  // namespace

bool ValidTlsName(const std::string& name) {
  if (!IpBytes(name).empty()) return true;
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

std::vector<std::string> TlsNames(const std::string& listen_addr,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> all, out;
  const std::string listen_ip = IpBytes(listen_addr);
  if (listen_ip.find_first_not_of('\0') != std::string::npos) all.push_back(listen_addr);
  all.push_back("127.0.0.1");
  all.push_back("localhost");
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && ValidTlsName(host)) all.push_back(host);
  all.insert(all.end(), extra.begin(), extra.end());
  for (auto name : all) {
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
    bool seen = false;
    for (const auto& o : out) {
      const std::string a = IpBytes(o), b = IpBytes(name);
      seen = seen || (a.empty() ? strcasecmp(o.c_str(), name.c_str()) == 0 : a == b);
    }
    if (!seen) out.push_back(name);
  }
  return out;
}

bool LoadOrCreateTlsIdentity(const std::string& dir, const std::vector<std::string>& names,
                             std::string* cert_pem, std::string* key_pem, std::string* made,
                             std::string* error) {
  const std::string key_path = dir + "/" + kTlsKeyFile, cert_path = dir + "/" + kTlsCertFile;
  made->clear();
  Key key;
  int rc = gnutls_x509_privkey_init(&key.k);
  if (rc != 0) {
    *error = GnutlsError("TLS key", rc);
    return false;
  }
  const int got = ReadPem(key_path, true, key_pem, error);
  if (got == -2) return false;
  if (got == -1) {
    rc = gnutls_x509_privkey_generate2(
        key.k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0);
    gnutls_datum_t out{};
    if (rc == 0) rc = gnutls_x509_privkey_export2(key.k, GNUTLS_X509_FMT_PEM, &out);
    if (rc != 0) {
      *error = GnutlsError("cannot make a TLS key", rc);
      return false;
    }
    *key_pem = Take(&out);
    // The certificate of an older key must not be taken for the new one's.
    if (unlink(cert_path.c_str()) != 0 && errno != ENOENT) {
      *error = cert_path + ": " + std::strerror(errno);
      return false;
    }
    if (!WriteAtomically(key_path, *key_pem, 0600, error)) return false;
    *made = "a new TLS key (ECDSA P-256) in " + key_path;
  } else {
    const gnutls_datum_t d = Datum(*key_pem);
    rc = gnutls_x509_privkey_import(key.k, &d, GNUTLS_X509_FMT_PEM);
    if (rc != 0) {
      *error = key_path + ": not a PEM private key (" + gnutls_strerror(rc) +
               "; remove it and its certificate: new ones are made)";
      return false;
    }
  }

  std::string why = "there is none";
  const int cert_got = ReadPem(cert_path, false, cert_pem, error);
  if (cert_got == -2) return false;
  if (cert_got == 0) {
    Crt crt;
    const gnutls_datum_t d = Datum(*cert_pem);
    if (gnutls_x509_crt_init(&crt.c) != 0 ||
        gnutls_x509_crt_import(crt.c, &d, GNUTLS_X509_FMT_PEM) != 0)
      why = "it is not a PEM certificate";
    else if (CertFits(crt.c, key.k, names, &why))
      return true;
  }
  if (!MakeCertificate(key.k, names, cert_pem, error) ||
      !WriteAtomically(cert_path, *cert_pem, 0644, error))
    return false;
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  *made += (made->empty() ? "" : "; ") + std::string("a new self-signed certificate in ") +
           cert_path + " (" + why + ") for " + list;
  return true;
}

}  // namespace kolvhost
