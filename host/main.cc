// SPDX-License-Identifier: Apache-2.0
// kolv-webapid: serves web API modules and the admin page over HTTP.
#include <fcntl.h>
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

#include "access.h"
#include "accounts.h"
#include "audit.h"
#include "durable_file.h"
#include "http_redirect.h"
#include "http_server.h"
#include "log.h"
#include "module_loader.h"
#include "options.h"
#include "password_input.h"
#include "password_policy.h"
#include "static_files.h"
#include "tls_identity.h"
#include "unique_fd.h"

namespace {

// Raw, and never closed: the signal handler writes to it as long as the process runs.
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
kolv::UniqueFd Daemonize() {
  int ready_pipe[2];
  if (pipe2(ready_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "kolv-webapid: pipe: %s\n", std::strerror(errno));
    std::exit(1);
  }
  kolv::UniqueFd wait_end(ready_pipe[0]), ready_end(ready_pipe[1]);
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "kolv-webapid: fork: %s\n", std::strerror(errno));
    std::exit(1);
  }
  if (pid == 0) {
    wait_end.reset();
    setsid();
    return ready_end;
  }
  ready_end.reset();
  char c = 0;
  ssize_t n;
  while ((n = read(wait_end.get(), &c, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1) std::_Exit(0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::_Exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
}

// Writes this process's id to `path` (beside it, then renamed over it), owned by this
// process, mode 0644 less the umask (a pid file there keeps its mode).
bool WritePidFile(const std::string& path, std::string* error) {
  kolvsys::ReplaceOptions options;
  options.mode = 0644;
  options.keep_owner = false;
  const int rc = kolvhost::WriteHostFile(path, std::to_string(getpid()) + "\n", options);
  if (rc != 0) *error = "--pid-file " + path + ": " + std::strerror(-rc);
  return rc == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kolvhost;
  HostOptions o;
  if (const int status = ParseOptions(argc, argv, &o, stdout, stderr); status >= 0) return status;
  ServerOptions& opts = o.server;
  AccessOptions& access_opts = o.access;
  const bool check = o.check, no_auth = o.no_auth;
  // Login hashing fits the machine's memory, unless the options say otherwise.
  std::string hashing;
  const HashBudget budget =
      ChooseHashBudget(o.hash_cost, o.login_threads, "/proc/meminfo", &hashing);
  const unsigned hash_cost = budget.cost;
  access_opts.hash_threads = budget.threads;
  if (o.adding) return AddUserCommand(o.add_user, access_opts.accounts_file, o.force, hash_cost);
  if (o.hash_password || o.check_password) return HashPasswordCommand(hash_cost, !o.hash_password);
  if (!o.verify_audit.empty()) {
    std::string summary, error;
    const bool ok = VerifyAuditFile(o.verify_audit, &summary, &error);
    std::fprintf(ok ? stdout : stderr, "%s%s\n",
                 ok ? "" : "kolv-webapid: ", ok ? summary.c_str() : error.c_str());
    return ok ? 0 : 1;
  }
  access_opts.hash_cost = hash_cost;
  // The check's findings go to whoever asked; --daemon forks before any thread starts.
  if (check) o.sink = LogSink::kStderr;
  kolv::UniqueFd ready_fd = o.daemon ? Daemonize() : kolv::UniqueFd();
  LogSetup(o.sink, "kolv-webapid", o.level);
  if (const std::string conflict = OptionConflict(o); !conflict.empty()) {
    Log(LOG_ERR, "%s", conflict.c_str());
    return 2;
  }
  const bool tls = o.tls_self_signed || !o.tls_cert_file.empty();
  // A check makes nothing (a missing state folder, key or secret is made at start) and
  // goes on past a finding to the next step, so that it names every one.
  struct stat state_st {};
  if (check && !o.state_dir.empty() && stat(o.state_dir.c_str(), &state_st) == 0 &&
      !S_ISDIR(state_st.st_mode)) {
    Log(LOG_ERR, "--state-dir %s: not a folder", o.state_dir.c_str());
  }
  if (!check && !o.state_dir.empty() && mkdir(o.state_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    Log(LOG_ERR, "--state-dir %s: %s", o.state_dir.c_str(), std::strerror(errno));
    return 1;
  }
  if (tls) {
    std::string priority_error;
    if (!CheckTlsPriority(opts.tls_priority, &priority_error)) {
      Log(LOG_ERR, "--tls-priority: %s", priority_error.c_str());
      if (!check) return 2;
    }
    if (o.tls_self_signed && check) {
      std::string error;
      if (!CheckSelfSignedKey(o.state_dir, &error))
        Log(LOG_ERR, "--tls-self-signed: %s", error.c_str());
    } else if (o.tls_self_signed) {
      std::string made, error;
      if (!LoadOrCreateTlsIdentity(o.state_dir, TlsNames(opts.listen_addr, o.tls_names),
                                   &opts.tls_cert, &opts.tls_key, &made, &error)) {
        Log(LOG_ERR, "--tls-self-signed: %s", error.c_str());
        return 1;
      }
      if (!made.empty()) Log(LOG_NOTICE, "made %s", made.c_str());
    } else if (!ReadTextFile(o.tls_cert_file, &opts.tls_cert) ||
               !ReadTextFile(o.tls_key_file, &opts.tls_key)) {
      Log(LOG_ERR, "cannot read the TLS certificate %s or key %s", o.tls_cert_file.c_str(),
          o.tls_key_file.c_str());
      if (!check) return 1;
    } else if (std::string error; check && !CheckTlsFiles(opts.tls_cert, opts.tls_key, &error)) {
      Log(LOG_ERR, "TLS certificate %s and key %s: %s", o.tls_cert_file.c_str(),
          o.tls_key_file.c_str(), error.c_str());
    }
    access_opts.secure_cookie = true;
  }
  if (o.device_secret_file.empty() && !o.state_dir.empty()) {
    o.device_secret_file = o.state_dir + "/device-secret";
  }
  if (!no_auth && !o.device_secret_file.empty() &&
      !(check && access(o.device_secret_file.c_str(), F_OK) != 0 && errno == ENOENT)) {
    bool created = false;
    std::string error;
    if (!LoadOrCreateDeviceSecret(o.device_secret_file, &access_opts.device_secret, &created,
                                  &error)) {
      Log(LOG_ERR, "%s", error.c_str());
      if (!check) return 1;
    }
    if (created)
      Log(LOG_NOTICE, "made a new device cookie secret in %s", o.device_secret_file.c_str());
  }
  // The audit trail: syslog always, and the file of --audit-file (or the state folder's).
  AuditLog audit;
  if (o.audit_file.empty() && !o.state_dir.empty()) o.audit_file = o.state_dir + "/audit.log";
  if (!o.audit_file.empty() && !check) {
    std::string error;
    if (!audit.Open(o.audit_file, o.audit_max_bytes, &error)) {
      Log(LOG_ERR, "%s", error.c_str());
      return 1;
    }
  }
  // One clock for the whole host: sessions, the login throttle, dispatch and HTTP.
  const SteadyClock clock = SystemSteadyClock();
  std::unique_ptr<AccessControl> access_control;
  if (!no_auth) {
    access_control = std::make_unique<AccessControl>(access_opts, clock);
    access_control->set_audit(&audit);
    explicit_bzero(access_opts.device_secret.data(), access_opts.device_secret.size());
    std::string error;
    if (!access_control->Load(&error)) {
      Log(LOG_ERR, "%s", error.c_str());
      if (!check) return 1;
    }
    Log(LOG_INFO, "%s", hashing.c_str());
    if (o.device_secret_file.empty())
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

  if (o.default_modules && access(o.modules_dir.c_str(), F_OK) != 0) o.modules_dir.clear();
  if (o.default_www && access(o.www_dir.c_str(), F_OK) != 0) o.www_dir.clear();
  ModuleSet modules;
  if (!o.modules_dir.empty()) {
    std::string error;
    if (modules.LoadDir(o.modules_dir, &error) < 0) {
      Log(LOG_ERR, "%s", error.c_str());
      if (!check) return 1;
    }
  }
  if (modules.Rows().empty()) Log(LOG_WARNING, "no module loaded: every call answers unknown api");
  StaticFiles www;
  if (!o.www_dir.empty()) {
    std::string error;
    if (www.Open(o.www_dir, &error) != 0) {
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
  HttpServer server(modules, www, opts, clock);
  server.set_access(access_control.get());
  server.set_audit(&audit);
  explicit_bzero(opts.tls_key.data(), opts.tls_key.size());
  std::string error;
  if (server.Start(&error) != 0) {
    Log(LOG_ERR, "%s", error.c_str());
    return 1;
  }
  HttpRedirect redirect;
  if (o.redirect_port >= 0) {
    const std::string url = server.url();
    const auto tls_port = static_cast<unsigned>(std::stoul(url.substr(url.rfind(':') + 1)));
    if (redirect.Start(opts.listen_addr, static_cast<unsigned>(o.redirect_port), tls_port,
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
  if (!o.pid_file.empty() && !WritePidFile(o.pid_file, &error)) {
    Log(LOG_ERR, "%s", error.c_str());
    redirect.Stop();
    server.Stop();
    return 1;
  }
  LogServing();
  if (ready_fd.valid()) {
    // The caller's output is let go first, so that a caller reading it sees its end.
    kolv::UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
    for (int fd = 0; null.valid() && fd <= 2; ++fd) dup2(null.get(), fd);
    // Opened as one of 0-2 (that was closed): it stays open as that one.
    if (null.valid() && null.get() <= 2) null.release();
    if (write(ready_fd.get(), "1", 1) != 1) {
    }
    ready_fd.reset();
  }
  if (!o.expect_remote && opts.listen_addr != "127.0.0.1" && opts.listen_addr != "::1" &&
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
