// SPDX-License-Identifier: Apache-2.0
// kolv-webapid: serves web API modules and the admin page over HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "access.h"
#include "accounts.h"
#include "audit.h"
#include "http_redirect.h"
#include "http_server.h"
#include "kolv_version.h"
#include "log.h"
#include "module_loader.h"
#include "password_input.h"
#include "password_policy.h"
#include "static_files.h"
#include "tls_identity.h"

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  const int saved = errno;
  const char c = static_cast<char>(sig);
  if (write(g_signal_pipe[1], &c, 1) < 0) {
  }
  errno = saved;
}

// Caught rather than ignored: a caught signal is reset for the programs that modules
// start, an ignored one would be inherited.
void OnSigpipe(int) {}

void Usage(FILE* out) {
  std::fputs(
      "Usage: kolv-webapid [OPTION]...\n"
      "Serves the web API modules of a folder at POST /webapi/entry and static files.\n"
      "\n"
      "  --modules DIR              load every *.so of DIR (default " KOLV_DEFAULT_MODULE_DIR
      ")\n"
      "  --www DIR                  serve the files of DIR, index.html for a folder\n"
      "                             (default " KOLV_DEFAULT_WWW_DIR
      ")\n"
      "  --listen ADDR[:PORT]       IP address to bind (default 127.0.0.1); [::] takes IPv6\n"
      "                             and IPv4; an IPv6 address with a port in brackets:\n"
      "                             [::]:80\n"
      "  --port N                   TCP port (default 8080; 0: any free port)\n"
      "  --allow-host NAME[:PORT]   also accept this name in Host and Origin (repeatable;\n"
      "                             without PORT: the bound port)\n"
      "  --log stderr|syslog        where messages go (default stderr)\n"
      "  --verbose                  log every call\n"
      "  --max-body BYTES           largest request body (default 65536)\n"
      "  --timeout SECONDS          idle connection timeout (default 10)\n"
      "  --request-timeout SECONDS  a request must arrive whole within this time\n"
      "                             (default 10)\n"
      "  --max-connections N        connections at once (default 512); when all are\n"
      "                             taken, the address holding most gives up an idle one\n"
      "  --max-connections-per-ip N connections at once from one address (default 32);\n"
      "                             a new one pushes out that address's oldest idle one\n"
      "  --max-queue N              calls waiting for their turn in all (default 32)\n"
      "  --max-queue-per-ip N       calls waiting from one address (default 8); over\n"
      "                             either bound a call is answered 503 with Retry-After\n"
      "  --queue-timeout MS         a call not started within this is answered 503\n"
      "                             (default 10000)\n"
      "  --connection-memory BYTES  memory for each connection's headers (default 32768)\n"
      "  --drain-timeout-ms MS      wait for an answer to leave before its callback\n"
      "                             runs (default 3000)\n"
      "  --expect-remote            the listen address is meant for other machines (an\n"
      "                             appliance's LAN): no warning that it is reachable\n"
      "  --auth-file FILE           the administrator accounts: USER:HASH lines, HASH\n"
      "                             from --hash-password; re-read on SIGHUP\n"
      "  --no-auth                  no login: every call is open (loopback only)\n"
      "  --session-idle-timeout S   a session ends after S seconds unused (default 300)\n"
      "  --session-lifetime S       and S seconds after its login, used or not\n"
      "                             (default 43200)\n"
      "  --max-sessions N           sessions at once (default 32); at the cap the oldest\n"
      "                             of the user who has most goes\n"
      "  --max-sessions-per-user N  sessions of one user (default 8); the user's oldest\n"
      "                             goes\n"
      "  --state-dir DIR            the host's state: the device cookie secret (made at\n"
      "                             first start, mode 0600) as DIR/device-secret\n"
      "  --device-secret-file FILE  the device cookie secret in FILE instead\n"
      "  --audit-file FILE          the audit trail (logins, logouts, password changes,\n"
      "                             calls that change state) as hash-chained JSON lines\n"
      "                             (default DIR/audit.log with --state-dir); it goes\n"
      "                             to syslog (LOG_AUTH) too\n"
      "  --audit-max-bytes N        rotate the audit file at N bytes, keeping one older\n"
      "                             file FILE.1 (default 1048576)\n"
      "  --verify-audit FILE        check the chain of audit file FILE, exit 1 naming the\n"
      "                             first broken record\n"
      "  --tls-cert FILE            serve HTTPS with this PEM certificate (chain)\n"
      "  --tls-key FILE             and this PEM private key\n"
      "  --tls-self-signed          serve HTTPS with a key and self-signed certificate of\n"
      "                             this host: DIR/tls-key.pem and DIR/tls-cert.pem of\n"
      "                             --state-dir DIR, made at first start\n"
      "  --tls-name NAME            also name NAME (DNS name or IP) in that certificate\n"
      "                             (repeatable)\n"
      "  --redirect-http PORT       with TLS: plain HTTP on PORT of the listen address\n"
      "                             answers every request 308 to the same path over\n"
      "                             HTTPS, and nothing else\n"
      "  --tls-priority STRING      GnuTLS priority string of the versions and suites\n"
      "                             offered (default: TLS 1.2 and 1.3, AEAD suites with\n"
      "                             forward secrecy; see docs/host.md)\n"
      "  --login-threads N          logins checked at once (default: 1 or 2, as the\n"
      "                             memory allows; see --hash-cost)\n"
      "  --hash-password            read a new password from stdin (twice on a\n"
      "                             terminal), check it, print its hash, exit\n"
      "  --check-password           read a new password from stdin and only check it:\n"
      "                             at least 12 characters, not a common password\n"
      "  --hash-cost N              yescrypt cost 1-11 of --hash-password, --add-user\n"
      "                             and of a password changed over the API (default: 3\n"
      "                             to 5, so that the hashes under way take at most 5%\n"
      "                             of the RAM; 5 takes 16 MiB, each step doubles time\n"
      "                             and memory)\n"
      "  --add-user USER            with --auth-file FILE: add USER to FILE (made when\n"
      "                             missing, mode 0600) with a new password, asked twice\n"
      "                             on the terminal (else two lines of stdin), checked\n"
      "                             as --check-password does; exit\n"
      "  --force                    with --add-user: replace the password of a USER\n"
      "                             that FILE has already\n"
      "  --check-config             check the options, the accounts file, the TLS files,\n"
      "                             the modules and the page as a start would, changing\n"
      "                             nothing; print what is wrong, exit 1 if anything is\n"
      "  --daemon                   with --log syslog: go to the background once\n"
      "                             listening; when the start fails, exit 1 (the\n"
      "                             reason is on stderr)\n"
      "  --pid-file FILE            once listening, write the process id to FILE\n"
      "  --version                  print the version and exit\n"
      "  --help                     show this help\n"
      "\n"
      "Once listening it prints one line: listening on http://ADDR:PORT (https:// with TLS)\n",
      out);
}

bool ParseNumber(const char* text, unsigned long long max, unsigned long long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || text[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

// Each connection takes a descriptor; the soft limit (often 1024) is raised toward the
// hard one as far as the connection limit needs, else the limit is lowered to fit.
void RaiseDescriptorLimit(kolvhost::ServerOptions* opts) {
  const rlim_t spare = 64;  // modules, files, the listening socket, the log
  const rlim_t need = opts->max_connections + kolvhost::ConnectionShares::kSpare + spare;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= need) return;
  const rlim_t was = rl.rlim_cur;
  rlimit raised = rl;
  raised.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max > need ? need : rl.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  if (rl.rlim_cur >= need) {
    kolvhost::Log(LOG_INFO, "descriptor limit raised from %llu to %llu for %u connections",
                  static_cast<unsigned long long>(was), static_cast<unsigned long long>(need),
                  opts->max_connections);
    return;
  }
  const rlim_t fit = rl.rlim_cur > spare + kolvhost::ConnectionShares::kSpare + 1
                         ? rl.rlim_cur - spare - kolvhost::ConnectionShares::kSpare
                         : 1;
  kolvhost::Log(LOG_WARNING, "only %llu descriptors: at most %llu connections",
                static_cast<unsigned long long>(rl.rlim_cur), static_cast<unsigned long long>(fit));
  opts->max_connections = static_cast<unsigned>(fit);
}

// --listen: ADDR, IPV4:PORT or [IPV6]:PORT (an IPv6 address alone may go without
// brackets). The address as given (brackets kept) and the port, -1 when none; false when
// the port is not 0..65535.
bool SplitListen(const std::string& text, std::string* addr, long* port) {
  *port = -1;
  size_t colon = std::string::npos;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close != std::string::npos && close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      colon = close + 1;
    }
  } else if (text.find(':') == text.rfind(':')) {
    colon = text.find(':');  // IPv4:PORT; several colons are an IPv6 address
  }
  *addr = text.substr(0, colon);
  if (colon == std::string::npos) return true;
  const std::string p = text.substr(colon + 1);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *port = std::stol(p);
  return *port <= 65535;
}

bool IsLoopback(std::string addr) {
  if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']')
    addr = addr.substr(1, addr.size() - 2);
  in_addr a4;
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  return inet_pton(AF_INET6, addr.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool ReadTextFile(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return !in.bad();
}

// --hash-password (and --check-password, which only checks): one line from stdin, not
// echoed and asked twice on a terminal; refused unless the password policy takes it.
int HashPasswordCommand(unsigned cost, bool check_only) {
  std::string password, hash, error;
  bool ok =
      kolvhost::ReadNewPassword(&password, &error) && kolvhost::CheckNewPassword(password, &error);
  if (ok && !check_only) ok = kolvhost::HashPassword(password, &hash, &error, cost);
  explicit_bzero(password.data(), password.size());
  if (!ok) {
    std::fprintf(stderr, "kolv-webapid: %s\n", error.c_str());
    return 1;
  }
  if (!check_only) {
    std::printf("%s\n", hash.c_str());
    std::fflush(stdout);
    // For a person at a terminal; a script that reads the hash through a pipe has its
    // own line to write.
    struct stat out {};
    if (isatty(STDERR_FILENO) && fstat(STDOUT_FILENO, &out) == 0 && !S_ISFIFO(out.st_mode))
      std::fputs(
          "kolv-webapid: an --auth-file line is USER:HASH (USER 1-64 characters, no ':' or "
          "blanks); kolv-webapid --add-user USER --auth-file FILE writes it\n",
          stderr);
  }
  return 0;
}

// --add-user USER --auth-file FILE [--force]: a new password read twice (two lines when
// stdin is not a terminal), checked by the policy, hashed and added to FILE. A user
// that is there already, or a file the host would refuse, is refused before a password
// is asked for.
int AddUserCommand(const std::string& user, const std::string& file, bool force, unsigned cost) {
  using namespace kolvhost;
  if (!ValidAccountUser(user)) {
    std::fprintf(stderr,
                 "kolv-webapid: --add-user: not a user name (1-64 characters, no ':', blanks "
                 "or control characters): %s\n",
                 user.c_str());
    return 2;
  }
  struct stat st {};
  AccountTable table;
  std::string error;
  if ((lstat(file.c_str(), &st) == 0 || errno != ENOENT) &&
      !LoadAccountsFile(file, &table, &error) &&
      error.find("no account in it") == std::string::npos) {
    std::fprintf(stderr, "kolv-webapid: %s\n", error.c_str());
    return 1;
  }
  if (table.count(user) && !force) {
    std::fprintf(stderr, "kolv-webapid: user %s is in %s already (--force replaces its password)\n",
                 user.c_str(), file.c_str());
    return 1;
  }
  std::string password, hash;
  bool ok = ReadNewPassword(&password, &error, true) && CheckNewPassword(password, &error) &&
            HashPassword(password, &hash, &error, cost) &&
            AddAccount(file, user, hash, force, &error);
  explicit_bzero(password.data(), password.size());
  if (!ok) {
    std::fprintf(stderr, "kolv-webapid: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "kolv-webapid: %s %s %s %s; a running host reads it on SIGHUP\n",
               table.count(user) ? "replaced the password of" : "added user", user.c_str(),
               table.count(user) ? "in" : "to", file.c_str());
  return 0;
}

// --check-config: a key the host would use can be read as one (GnuTLS takes it), and
// with `cert_pem` the certificate is one and belongs to it.
bool CheckTlsFiles(const std::string& cert_pem, const std::string& key_pem, std::string* error) {
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                           static_cast<unsigned>(key_pem.size())};
  int rc = 0;
  if (cert_pem.empty()) {
    gnutls_x509_privkey_t k = nullptr;
    rc = gnutls_x509_privkey_init(&k);
    if (rc == 0) rc = gnutls_x509_privkey_import2(k, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (k) gnutls_x509_privkey_deinit(k);
  } else {
    const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())),
                              static_cast<unsigned>(cert_pem.size())};
    gnutls_certificate_credentials_t creds = nullptr;
    rc = gnutls_certificate_allocate_credentials(&creds);
    if (rc == 0) rc = gnutls_certificate_set_x509_key_mem(creds, &cert, &key, GNUTLS_X509_FMT_PEM);
    if (creds) gnutls_certificate_free_credentials(creds);
  }
  if (rc < 0) *error = gnutls_strerror(rc);
  return rc >= 0;
}

// --check-config of --tls-self-signed: the key of DIR, if there is one, is one the start
// takes (a missing key or certificate is made at start; a certificate that does not
// fit is made again).
bool CheckSelfSignedKey(const std::string& dir, std::string* error) {
  const std::string path = dir + "/" + kolvhost::kTlsKeyFile;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string pem;
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
  } else if ((st.st_mode & 07777) != 0600) {
    *error = path + ": not mode 0600";
  } else if (!ReadTextFile(path, &pem)) {
    *error = path + ": " + std::strerror(errno);
  } else if (!CheckTlsFiles("", pem, error)) {
    *error = path + ": not a key: " + *error;
  } else {
    explicit_bzero(pem.data(), pem.size());
    return true;
  }
  explicit_bzero(pem.data(), pem.size());
  return false;
}

// --daemon: forks; the parent waits until the child is listening (exit 0) or has ended
// (its status). Returns, in the child, the descriptor to report readiness on.
int Daemonize() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "kolv-webapid: pipe: %s\n", std::strerror(errno));
    std::exit(1);
  }
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "kolv-webapid: fork: %s\n", std::strerror(errno));
    std::exit(1);
  }
  if (pid == 0) {
    close(ready[0]);
    setsid();
    return ready[1];
  }
  close(ready[1]);
  char c = 0;
  ssize_t n;
  while ((n = read(ready[0], &c, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1) std::_Exit(0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
}

// Writes this process's id to `path` (beside it, then renamed over it).
bool WritePidFile(const std::string& path, std::string* error) {
  const std::string tmp = path + ".tmp";
  const std::string text = std::to_string(getpid()) + "\n";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    *error = "--pid-file " + path + ": " + std::strerror(errno);
    unlink(tmp.c_str());
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kolvhost;
  enum {
    kModules = 256,
    kWww,
    kListen,
    kPort,
    kAllowHost,
    kLog,
    kVerbose,
    kMaxBody,
    kTimeout,
    kMaxConn,
    kMaxConnIp,
    kConnMem,
    kDrain,
    kHelp,
    kRequestTimeout,
    kExpectRemote,
    kAuthFile,
    kNoAuth,
    kIdle,
    kLifetime,
    kMaxSessions,
    kTlsCert,
    kTlsKey,
    kHashPassword,
    kHashCost,
    kLoginThreads,
    kMaxQueue,
    kMaxQueueIp,
    kQueueTimeout,
    kTlsPriority,
    kCheckPassword,
    kMaxSessionsPerUser,
    kStateDir,
    kDeviceSecretFile,
    kAuditFile,
    kAuditMaxBytes,
    kVerifyAudit,
    kTlsSelfSigned,
    kTlsName,
    kRedirectHttp,
    kVersion,
    kAddUser,
    kForce,
    kCheckConfig,
    kDaemon,
    kPidFile
  };
  static const option kOptions[] = {
      {"modules", required_argument, nullptr, kModules},
      {"www", required_argument, nullptr, kWww},
      {"listen", required_argument, nullptr, kListen},
      {"port", required_argument, nullptr, kPort},
      {"allow-host", required_argument, nullptr, kAllowHost},
      {"log", required_argument, nullptr, kLog},
      {"verbose", no_argument, nullptr, kVerbose},
      {"max-body", required_argument, nullptr, kMaxBody},
      {"timeout", required_argument, nullptr, kTimeout},
      {"max-connections", required_argument, nullptr, kMaxConn},
      {"max-connections-per-ip", required_argument, nullptr, kMaxConnIp},
      {"connection-memory", required_argument, nullptr, kConnMem},
      {"drain-timeout-ms", required_argument, nullptr, kDrain},
      {"help", no_argument, nullptr, kHelp},
      {"request-timeout", required_argument, nullptr, kRequestTimeout},
      {"expect-remote", no_argument, nullptr, kExpectRemote},
      {"auth-file", required_argument, nullptr, kAuthFile},
      {"no-auth", no_argument, nullptr, kNoAuth},
      {"session-idle-timeout", required_argument, nullptr, kIdle},
      {"session-lifetime", required_argument, nullptr, kLifetime},
      {"max-sessions", required_argument, nullptr, kMaxSessions},
      {"tls-cert", required_argument, nullptr, kTlsCert},
      {"tls-key", required_argument, nullptr, kTlsKey},
      {"hash-password", no_argument, nullptr, kHashPassword},
      {"hash-cost", required_argument, nullptr, kHashCost},
      {"login-threads", required_argument, nullptr, kLoginThreads},
      {"max-queue", required_argument, nullptr, kMaxQueue},
      {"max-queue-per-ip", required_argument, nullptr, kMaxQueueIp},
      {"queue-timeout", required_argument, nullptr, kQueueTimeout},
      {"tls-priority", required_argument, nullptr, kTlsPriority},
      {"check-password", no_argument, nullptr, kCheckPassword},
      {"max-sessions-per-user", required_argument, nullptr, kMaxSessionsPerUser},
      {"state-dir", required_argument, nullptr, kStateDir},
      {"device-secret-file", required_argument, nullptr, kDeviceSecretFile},
      {"audit-file", required_argument, nullptr, kAuditFile},
      {"audit-max-bytes", required_argument, nullptr, kAuditMaxBytes},
      {"verify-audit", required_argument, nullptr, kVerifyAudit},
      {"tls-self-signed", no_argument, nullptr, kTlsSelfSigned},
      {"tls-name", required_argument, nullptr, kTlsName},
      {"redirect-http", required_argument, nullptr, kRedirectHttp},
      {"version", no_argument, nullptr, kVersion},
      {"add-user", required_argument, nullptr, kAddUser},
      {"force", no_argument, nullptr, kForce},
      {"check-config", no_argument, nullptr, kCheckConfig},
      {"daemon", no_argument, nullptr, kDaemon},
      {"pid-file", required_argument, nullptr, kPidFile},
      {nullptr, 0, nullptr, 0},
  };
  ServerOptions opts;
  AccessOptions access_opts;
  bool no_auth = false, hash_password = false, check_password = false;
  unsigned hash_cost = 0;      // 0: from MemTotal (ChooseHashBudget)
  unsigned login_threads = 0;  // 0: from MemTotal
  std::string tls_cert_file, tls_key_file;
  bool tls_priority_given = false, tls_self_signed = false;
  std::vector<std::string> tls_names;
  int redirect_port = -1;
  std::string state_dir, device_secret_file, audit_file, verify_audit;
  size_t audit_max_bytes = 1 << 20;
  // The installed folders unless named; a missing default is no error.
  std::string modules_dir = KOLV_DEFAULT_MODULE_DIR, www_dir = KOLV_DEFAULT_WWW_DIR;
  bool default_modules = true, default_www = true;
  LogSink sink = LogSink::kStderr;
  int level = LOG_INFO;
  bool expect_remote = false;
  long listen_port = -1;  // a port given with --listen
  bool port_given = false;
  std::string add_user, pid_file;
  bool adding = false, force = false, check = false, daemon = false;
  int c;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    unsigned long long n = 0;
    auto number = [&](unsigned long long min, unsigned long long max) {
      if (!ParseNumber(optarg, max, &n) || n < min) {
        std::fprintf(stderr, "kolv-webapid: bad value for --%s: %s (%llu..%llu)\n",
                     kOptions[c - kModules].name, optarg, min, max);
        std::exit(2);
      }
      return n;
    };
    switch (c) {
      case kModules:
        modules_dir = optarg;
        default_modules = false;
        break;
      case kWww:
        www_dir = optarg;
        default_www = false;
        break;
      case kListen:
        if (!SplitListen(optarg, &opts.listen_addr, &listen_port)) {
          std::fprintf(stderr,
                       "kolv-webapid: bad value for --listen: %s (ADDR, IPV4:PORT or "
                       "[IPV6]:PORT, PORT 0..65535)\n",
                       optarg);
          std::exit(2);
        }
        break;
      case kPort:
        opts.port = static_cast<unsigned>(number(0, 65535));
        port_given = true;
        break;
      case kAllowHost:
        opts.allow_hosts.push_back(optarg);
        break;
      case kLog:
        if (std::strcmp(optarg, "stderr") == 0) {
          sink = LogSink::kStderr;
        } else if (std::strcmp(optarg, "syslog") == 0) {
          sink = LogSink::kSyslog;
        } else {
          std::fprintf(stderr, "kolv-webapid: --log takes stderr or syslog\n");
          return 2;
        }
        break;
      case kVerbose:
        level = LOG_DEBUG;
        break;
      case kMaxBody:
        opts.max_body = number(2, 64ull << 20);
        break;
      case kTimeout:
        opts.connection_timeout_s = static_cast<unsigned>(number(1, 3600));
        break;
      case kMaxConn:
        opts.max_connections = static_cast<unsigned>(number(1, 10000));
        break;
      case kMaxConnIp:
        opts.max_connections_per_ip = static_cast<unsigned>(number(1, 10000));
        break;
      case kConnMem:
        opts.connection_memory = number(4096, 1u << 20);
        break;
      case kDrain:
        opts.drain_timeout_ms = static_cast<int>(number(0, 60000));
        break;
      case kRequestTimeout:
        opts.request_timeout_s = static_cast<unsigned>(number(1, 3600));
        break;
      case kExpectRemote:
        expect_remote = true;
        break;
      case kAuthFile:
        access_opts.accounts_file = optarg;
        break;
      case kNoAuth:
        no_auth = true;
        break;
      case kIdle:
        access_opts.sessions.idle_timeout_s = static_cast<unsigned>(number(1, 86400));
        break;
      case kLifetime:
        access_opts.sessions.lifetime_s = static_cast<unsigned>(number(1, 30 * 86400));
        break;
      case kMaxSessions:
        access_opts.sessions.max_sessions = number(1, 10000);
        break;
      case kTlsCert:
        tls_cert_file = optarg;
        break;
      case kTlsKey:
        tls_key_file = optarg;
        break;
      case kTlsSelfSigned:
        tls_self_signed = true;
        break;
      case kTlsName:
        if (!ValidTlsName(optarg)) {
          std::fprintf(stderr, "kolv-webapid: --tls-name takes a DNS name or an IP address: %s\n",
                       optarg);
          return 2;
        }
        tls_names.push_back(optarg);
        break;
      case kRedirectHttp:
        redirect_port = static_cast<int>(number(0, 65535));
        break;
      case kTlsPriority:
        opts.tls_priority = optarg;
        tls_priority_given = true;
        break;
      case kHashPassword:
        hash_password = true;
        break;
      case kCheckPassword:
        check_password = true;
        break;
      case kStateDir:
        state_dir = optarg;
        break;
      case kDeviceSecretFile:
        device_secret_file = optarg;
        break;
      case kAuditFile:
        audit_file = optarg;
        break;
      case kAuditMaxBytes:
        audit_max_bytes = number(4096, 1ull << 30);
        break;
      case kVerifyAudit:
        verify_audit = optarg;
        break;
      case kMaxSessionsPerUser:
        access_opts.sessions.max_per_user = number(1, 10000);
        break;
      case kHashCost:
        hash_cost = static_cast<unsigned>(number(1, 11));
        break;
      case kLoginThreads:
        login_threads = static_cast<unsigned>(number(1, 64));
        break;
      case kMaxQueue:
        opts.queue.total = static_cast<unsigned>(number(1, 10000));
        break;
      case kMaxQueueIp:
        opts.queue.per_address = static_cast<unsigned>(number(1, 10000));
        break;
      case kQueueTimeout:
        opts.queue.wait_timeout_ms = static_cast<int>(number(100, 3600000));
        break;
      case kHelp:
        Usage(stdout);
        return 0;
      case kVersion:
        std::printf("kolv-webapid %s\n", KOLV_VERSION_TEXT);
        return 0;
      case kAddUser:
        add_user = optarg;
        adding = true;
        break;
      case kForce:
        force = true;
        break;
      case kCheckConfig:
        check = true;
        break;
      case kDaemon:
        daemon = true;
        break;
      case kPidFile:
        pid_file = optarg;
        break;
      default:
        Usage(stderr);
        return 2;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "kolv-webapid: unexpected argument: %s\n", argv[optind]);
    Usage(stderr);
    return 2;
  }
  if (listen_port >= 0) {
    if (port_given && opts.port != static_cast<unsigned>(listen_port)) {
      std::fprintf(stderr, "kolv-webapid: --listen names port %ld and --port %u: give one\n",
                   listen_port, opts.port);
      return 2;
    }
    opts.port = static_cast<unsigned>(listen_port);
  }
  // Login hashing fits the machine's memory, unless the options say otherwise.
  std::string hashing;
  const kolvhost::HashBudget budget =
      kolvhost::ChooseHashBudget(hash_cost, login_threads, "/proc/meminfo", &hashing);
  hash_cost = budget.cost;
  access_opts.hash_threads = budget.threads;
  const int commands = hash_password + check_password + adding + check + !verify_audit.empty();
  if (commands > 1) {
    std::fprintf(stderr,
                 "kolv-webapid: --hash-password, --check-password, --add-user, --check-config "
                 "and --verify-audit exclude each other\n");
    return 2;
  }
  if (force && !adding) {
    std::fprintf(stderr, "kolv-webapid: --force goes with --add-user\n");
    return 2;
  }
  if (adding) {
    if (access_opts.accounts_file.empty()) {
      std::fprintf(stderr, "kolv-webapid: --add-user needs --auth-file FILE\n");
      return 2;
    }
    return AddUserCommand(add_user, access_opts.accounts_file, force, hash_cost);
  }
  if (daemon && (commands || sink != LogSink::kSyslog)) {
    std::fprintf(stderr, "kolv-webapid: --daemon needs --log syslog (and no command)\n");
    return 2;
  }
  if (hash_password || check_password) return HashPasswordCommand(hash_cost, !hash_password);
  if (!verify_audit.empty()) {
    std::string summary, error;
    const bool ok = VerifyAuditFile(verify_audit, &summary, &error);
    std::fprintf(ok ? stdout : stderr, "%s%s\n",
                 ok ? "" : "kolv-webapid: ", ok ? summary.c_str() : error.c_str());
    return ok ? 0 : 1;
  }
  access_opts.hash_cost = hash_cost;
  // The check's findings go to whoever asked; --daemon forks before any thread starts.
  if (check) sink = LogSink::kStderr;
  const int ready_fd = daemon ? Daemonize() : -1;
  LogSetup(sink, "kolv-webapid", level);
  if (access_opts.accounts_file.empty() == !no_auth) {
    Log(LOG_ERR, no_auth
                     ? "--auth-file and --no-auth exclude each other"
                     : "no accounts: give --auth-file FILE (or --no-auth on a loopback address)");
    return 2;
  }
  if (no_auth && !IsLoopback(opts.listen_addr)) {
    Log(LOG_ERR, "--no-auth is only for a loopback --listen address, not %s",
        opts.listen_addr.c_str());
    return 2;
  }
  if (tls_cert_file.empty() != tls_key_file.empty()) {
    Log(LOG_ERR, "--tls-cert and --tls-key go together");
    return 2;
  }
  if (tls_self_signed && (!tls_cert_file.empty() || state_dir.empty())) {
    Log(LOG_ERR, tls_cert_file.empty() ? "--tls-self-signed needs --state-dir DIR"
                                       : "--tls-self-signed and --tls-cert exclude each other");
    return 2;
  }
  if (!tls_names.empty() && !tls_self_signed) {
    Log(LOG_ERR, "--tls-name needs --tls-self-signed");
    return 2;
  }
  const bool tls = tls_self_signed || !tls_cert_file.empty();
  if (tls_priority_given && !tls) {
    Log(LOG_ERR, "--tls-priority needs --tls-cert and --tls-key, or --tls-self-signed");
    return 2;
  }
  if (redirect_port >= 0 && !tls) {
    Log(LOG_ERR, "--redirect-http needs TLS (--tls-cert and --tls-key, or --tls-self-signed)");
    return 2;
  }
  // A check makes nothing (a missing state folder, key or secret is made at start) and
  // goes on past a finding to the next step, so that it names every one.
  struct stat state_st {};
  if (check && !state_dir.empty() && stat(state_dir.c_str(), &state_st) == 0 &&
      !S_ISDIR(state_st.st_mode)) {
    Log(LOG_ERR, "--state-dir %s: not a folder", state_dir.c_str());
  }
  if (!check && !state_dir.empty() && mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    Log(LOG_ERR, "--state-dir %s: %s", state_dir.c_str(), std::strerror(errno));
    return 1;
  }
  if (tls) {
    std::string priority_error;
    if (!CheckTlsPriority(opts.tls_priority, &priority_error)) {
      Log(LOG_ERR, "--tls-priority: %s", priority_error.c_str());
      if (!check) return 2;
    }
    if (tls_self_signed && check) {
      std::string error;
      if (!CheckSelfSignedKey(state_dir, &error))
        Log(LOG_ERR, "--tls-self-signed: %s", error.c_str());
    } else if (tls_self_signed) {
      std::string made, error;
      if (!LoadOrCreateTlsIdentity(state_dir, TlsNames(opts.listen_addr, tls_names), &opts.tls_cert,
                                   &opts.tls_key, &made, &error)) {
        Log(LOG_ERR, "--tls-self-signed: %s", error.c_str());
        return 1;
      }
      if (!made.empty()) Log(LOG_NOTICE, "made %s", made.c_str());
    } else if (!ReadTextFile(tls_cert_file, &opts.tls_cert) ||
               !ReadTextFile(tls_key_file, &opts.tls_key)) {
      Log(LOG_ERR, "cannot read the TLS certificate %s or key %s", tls_cert_file.c_str(),
          tls_key_file.c_str());
      if (!check) return 1;
    } else if (std::string error; check && !CheckTlsFiles(opts.tls_cert, opts.tls_key, &error)) {
      Log(LOG_ERR, "TLS certificate %s and key %s: %s", tls_cert_file.c_str(), tls_key_file.c_str(),
          error.c_str());
    }
    access_opts.secure_cookie = true;
  }
  if (device_secret_file.empty() && !state_dir.empty()) {
    device_secret_file = state_dir + "/device-secret";
  }
  if (!no_auth && !device_secret_file.empty() &&
      !(check && access(device_secret_file.c_str(), F_OK) != 0 && errno == ENOENT)) {
    bool created = false;
    std::string error;
    if (!LoadOrCreateDeviceSecret(device_secret_file, &access_opts.device_secret, &created,
                                  &error)) {
      Log(LOG_ERR, "%s", error.c_str());
      if (!check) return 1;
    }
    if (created)
      Log(LOG_NOTICE, "made a new device cookie secret in %s", device_secret_file.c_str());
  }
  // The audit trail: syslog always, and the file of --audit-file (or the state folder's).
  AuditLog audit;
  if (audit_file.empty() && !state_dir.empty()) audit_file = state_dir + "/audit.log";
  if (!audit_file.empty() && !check) {
    std::string error;
    if (!audit.Open(audit_file, audit_max_bytes, &error)) {
      Log(LOG_ERR, "%s", error.c_str());
      return 1;
    }
  }
  std::unique_ptr<AccessControl> access_control;
  if (!no_auth) {
    access_control = std::make_unique<AccessControl>(access_opts);
    access_control->set_audit(&audit);
    explicit_bzero(access_opts.device_secret.data(), access_opts.device_secret.size());
    std::string error;
    if (!access_control->Load(&error)) {
      Log(LOG_ERR, "%s", error.c_str());
      if (!check) return 1;
    }
    Log(LOG_INFO, "%s", hashing.c_str());
    if (device_secret_file.empty())
      Log(LOG_NOTICE,
          "no --state-dir: no device cookies, so guesses from a client at the same address "
          "can hold back the administrator's logins");
  }

  // The modules wait for the programs they start: SIGCHLD must not be ignored.
  if (!check) signal(SIGCHLD, SIG_DFL);
  struct sigaction sa {};
  sa.sa_handler = OnSigpipe;
  if (!check) sigaction(SIGPIPE, &sa, nullptr);
  if (!check && pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Log(LOG_ERR, "pipe: %s", std::strerror(errno));
    return 1;
  }
  sa.sa_handler = OnSignal;
  if (!check) {
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
  }

  if (default_modules && access(modules_dir.c_str(), F_OK) != 0) modules_dir.clear();
  if (default_www && access(www_dir.c_str(), F_OK) != 0) www_dir.clear();
  ModuleSet modules;
  if (!modules_dir.empty()) {
    std::string error;
    if (modules.LoadDir(modules_dir, &error) < 0) {
      Log(LOG_ERR, "%s", error.c_str());
      if (!check) return 1;
    }
  }
  if (modules.Rows().empty()) Log(LOG_WARNING, "no module loaded: every call answers unknown api");
  StaticFiles www;
  if (!www_dir.empty()) {
    std::string error;
    if (www.Open(www_dir, &error) != 0) {
      Log(LOG_ERR, "%s", error.c_str());
      if (!check) return 1;
    }
  }

  if (check) {
    explicit_bzero(opts.tls_key.data(), opts.tls_key.size());
    if (LogErrorCount() != 0) return 1;
    std::printf("configuration ok: %zu methods, %s\n", modules.Rows().size(),
                no_auth ? "no accounts" : "accounts read");
    return 0;
  }
  RaiseDescriptorLimit(&opts);
  HttpServer server(modules, www, opts);
  server.set_access(access_control.get());
  server.set_audit(&audit);
  explicit_bzero(opts.tls_key.data(), opts.tls_key.size());
  std::string error;
  if (server.Start(&error) != 0) {
    Log(LOG_ERR, "%s", error.c_str());
    return 1;
  }
  HttpRedirect redirect;
  if (redirect_port >= 0) {
    const std::string url = server.url();
    const auto tls_port = static_cast<unsigned>(std::stoul(url.substr(url.rfind(':') + 1)));
    if (redirect.Start(opts.listen_addr, static_cast<unsigned>(redirect_port), tls_port,
                       opts.allow_hosts, &error) != 0) {
      Log(LOG_ERR, "%s", error.c_str());
      server.Stop();
      return 1;
    }
    Log(LOG_INFO, "plain HTTP on port %u answers only a redirect to %s", redirect.port(),
        url.c_str());
  }
  std::printf("listening on %s\n", server.url().c_str());
  std::fflush(stdout);
  Log(LOG_INFO, "listening on %s", server.url().c_str());
  if (!pid_file.empty() && !WritePidFile(pid_file, &error)) {
    Log(LOG_ERR, "%s", error.c_str());
    redirect.Stop();
    server.Stop();
    return 1;
  }
  LogServing();
  if (ready_fd >= 0) {
    // The caller's output is let go first, so that a caller reading it sees its end.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; null >= 0 && fd <= 2; ++fd) dup2(null, fd);
    if (null > 2) close(null);
    if (write(ready_fd, "1", 1) != 1) {
    }
    close(ready_fd);
  }
  if (!expect_remote && opts.listen_addr != "127.0.0.1" && opts.listen_addr != "::1" &&
      opts.listen_addr != "[::1]")
    Log(LOG_WARNING, "listening on %s: reachable from other machines", opts.listen_addr.c_str());

  char sig = 0;
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(g_signal_pipe[0], &set);
    timeval tv{5, 0};  // now and then: the counts of suppressed log lines
    const int n = select(g_signal_pipe[0] + 1, &set, nullptr, nullptr, &tv);
    if (n < 0 && errno != EINTR) break;
    LogFlush();
    if (n <= 0 || read(g_signal_pipe[0], &sig, 1) != 1) continue;
    if (sig != SIGHUP) break;
    std::string reload_error;
    if (!access_control) {
      Log(LOG_INFO, "SIGHUP: no accounts file to re-read");
    } else if (access_control->Load(&reload_error)) {
      Log(LOG_INFO, "SIGHUP: accounts re-read");
    } else {
      Log(LOG_ERR, "SIGHUP: %s; the accounts in use stay", reload_error.c_str());
    }
  }
  Log(LOG_INFO, "signal %d: shutting down", sig);
  redirect.Stop();
  server.Stop();
  LogFlush(true);
  return 0;
}
