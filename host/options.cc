// SPDX-License-Identifier: Apache-2.0
// The options of kolv-webapid, one table: parsing, --help and the manual page.
#include "options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kolv_version.h"
#include "tls_identity.h"

namespace kolvhost {

const char* const kDefaultModuleDir = KOLV_DEFAULT_MODULE_DIR;
const char* const kDefaultWwwDir = KOLV_DEFAULT_WWW_DIR;

namespace {

constexpr int kHelpColumn = 29;  // where the help texts start

bool ParseNumber(const char* text, unsigned long long max, unsigned long long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || text[0] == '-' || v > max) return false;
  *out = v;
  return true;
}

// A handler that sets a number in [min, max] into a field.
template <class T>
bool SetNumber(OptionArg& a, unsigned long long min, unsigned long long max, T* field) {
  unsigned long long v = 0;
  if (!a.Number(min, max, &v)) return false;
  *field = static_cast<T>(v);
  return true;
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

using G = OptionGroup;
using O = HostOptions;
using A = OptionArg;

// clang-format off
const std::vector<OptionRow> kTable = {
    {"modules", 0, "DIR",
     "load every *.so of DIR (default " KOLV_DEFAULT_MODULE_DIR ")",
     G::kServing,
     "Load every _\\*.so_ of _DIR_ in name order (default: the installed module folder).",
     [](O& o, A& a) { o.modules_dir = a.text; o.default_modules = false; return true; }},
    {"www", 0, "DIR",
     "serve the files of DIR, index.html for a folder\n(default " KOLV_DEFAULT_WWW_DIR ")",
     G::kServing,
     "Serve the files of _DIR_, _index.html_ for a folder (default: the installed page).",
     [](O& o, A& a) { o.www_dir = a.text; o.default_www = false; return true; }},
    {"listen", 0, "ADDR[:PORT]",
     "IP address to bind (default 127.0.0.1); [::] takes IPv6\n"
     "and IPv4; an IPv6 address with a port in brackets:\n"
     "[::]:80",
     G::kServing,
     "The IP address to bind (default 127.0.0.1), with a port as _IPV4_:_PORT_ or\n"
     "\\[_IPV6_]:_PORT_ (for instance *\\[::]:80*; *\\[::]* takes IPv6 and IPv4 on one\n"
     "socket).",
     [](O& o, A& a) {
       return SplitListen(a.text, &o.server.listen_addr, &o.listen_port) ||
              a.Refuse("bad value for --listen: " + std::string(a.text) +
                       " (ADDR, IPV4:PORT or [IPV6]:PORT, PORT 0..65535)");
     }},
    {"port", 0, "N",
     "TCP port (default 8080; 0: any free port)",
     G::kServing,
     "The TCP port (default 8080; 0: any free port).",
     [](O& o, A& a) { o.port_given = true; return SetNumber(a, 0, 65535, &o.server.port); }},
    {"allow-host", 0, "NAME[:PORT]",
     "also accept this name in Host and Origin (repeatable;\nwithout PORT: the bound port)",
     G::kServing,
     "Also accept _NAME_ in Host and Origin (repeatable; without _PORT_: the bound port).",
     [](O& o, A& a) { o.server.allow_hosts.push_back(a.text); return true; }},
    {"log", 0, "stderr|syslog",
     "where messages go (default stderr)",
     G::kServing,
     "Where messages go (default stderr; syslog: the daemon facility).",
     [](O& o, A& a) {
       if (std::strcmp(a.text, "stderr") == 0) {
         o.sink = LogSink::kStderr;
       } else if (std::strcmp(a.text, "syslog") == 0) {
         o.sink = LogSink::kSyslog;
       } else {
         return a.Refuse("--log takes stderr or syslog");
       }
       return true;
     }},
    {"verbose", 0, nullptr,
     "log every call",
     G::kServing,
     "Log every call.",
     [](O& o, A&) { o.level = LOG_DEBUG; return true; }},
    {"max-body", 0, "BYTES",
     "largest request body (default 65536)",
     G::kLimits,
     "The largest request body (default 65536).",
     [](O& o, A& a) { return SetNumber(a, 2, 64ull << 20, &o.server.max_body); }},
    {"timeout", 0, "SECONDS",
     "idle connection timeout (default 10)",
     G::kLimits,
     "Idle connection timeout (default 10).",
     [](O& o, A& a) { return SetNumber(a, 1, 3600, &o.server.connection_timeout_s); }},
    {"request-timeout", 0, "SECONDS",
     "a request must arrive whole within this time\n(default 10)",
     G::kLimits,
     "A request must arrive whole within this time (default 10).",
     [](O& o, A& a) { return SetNumber(a, 1, 3600, &o.server.request_timeout_s); }},
    {"max-connections", 0, "N",
     "connections at once (default 512); when all are\n"
     "taken, the address holding most gives up an idle one",
     G::kLimits,
     "Connections at once (default 512); when all are taken, the address holding most\n"
     "gives up an idle one.",
     [](O& o, A& a) { return SetNumber(a, 1, 10000, &o.server.max_connections); }},
    {"max-connections-per-ip", 0, "N",
     "connections at once from one address (default 32);\n"
     "a new one pushes out that address's oldest idle one",
     G::kLimits,
     "Connections at once from one address (default 32).",
     [](O& o, A& a) { return SetNumber(a, 1, 10000, &o.server.max_connections_per_ip); }},
    {"max-queue", 0, "N",
     "calls waiting for their turn in all (default 32)",
     G::kLimits,
     "Calls waiting for their turn in all (default 32).",
     [](O& o, A& a) { return SetNumber(a, 1, 10000, &o.server.queue.total); }},
    {"max-queue-per-ip", 0, "N",
     "calls waiting from one address (default 8); over\n"
     "either bound a call is answered 503 with Retry-After",
     G::kLimits,
     "Calls waiting from one address (default 8); over either bound a call is answered\n"
     "503 with Retry-After.",
     [](O& o, A& a) { return SetNumber(a, 1, 10000, &o.server.queue.per_address); }},
    {"queue-timeout", 0, "MS",
     "a call not started within this is answered 503\n(default 10000)",
     G::kLimits,
     "A call not started within this is answered 503 (default 10000).",
     [](O& o, A& a) { return SetNumber(a, 100, 3600000, &o.server.queue.wait_timeout_ms); }},
    {"connection-memory", 0, "BYTES",
     "memory for each connection's headers (default 32768)",
     G::kLimits,
     "Memory for each connection's headers (default 32768).",
     [](O& o, A& a) { return SetNumber(a, 4096, 1u << 20, &o.server.connection_memory); }},
    {"drain-timeout-ms", 0, "MS",
     "wait for an answer to leave before its callback\nruns (default 3000)",
     G::kLimits,
     "Wait for an answer to leave before its callback runs (default 3000).",
     [](O& o, A& a) { return SetNumber(a, 0, 60000, &o.server.drain_timeout_ms); }},
    {"expect-remote", 0, nullptr,
     "the listen address is meant for other machines (an\n"
     "appliance's LAN): no warning that it is reachable",
     G::kServing,
     "The listen address is meant for other machines (an appliance's LAN): no warning\n"
     "that it is reachable.",
     [](O& o, A&) { o.expect_remote = true; return true; }},
    {"auth-file", 0, "FILE",
     "the administrator accounts: USER:HASH lines, HASH\n"
     "from --hash-password; re-read on SIGHUP",
     G::kAccounts,
     "The administrator accounts: one *USER:HASH* line each, *#* starts a comment.\n"
     "_USER_ is 1-64 characters without *:*, blanks or control characters; _HASH_ a\n"
     "crypt(3) hash. The file must not be a symbolic link or writable by group or\n"
     "others. SIGHUP re-reads it.",
     [](O& o, A& a) { o.access.accounts_file = a.text; return true; }},
    {"no-auth", 0, nullptr,
     "no login: every call is open (loopback only)",
     G::kAccounts,
     "No login: every call is open. Only on a loopback address (for tests).",
     [](O& o, A&) { o.no_auth = true; return true; }},
    {"session-idle-timeout", 0, "S",
     "a session ends after S seconds unused (default 300)",
     G::kAccounts,
     "A session ends after _S_ seconds unused (default 300).",
     [](O& o, A& a) { return SetNumber(a, 1, 86400, &o.access.sessions.idle_timeout_s); }},
    {"session-lifetime", 0, "S",
     "and S seconds after its login, used or not\n(default 43200)",
     G::kAccounts,
     "And _S_ seconds after its login, used or not (default 43200).",
     [](O& o, A& a) { return SetNumber(a, 1, 30 * 86400, &o.access.sessions.lifetime_s); }},
    {"max-sessions", 0, "N",
     "sessions at once (default 32); at the cap the oldest\nof the user who has most goes",
     G::kAccounts,
     "Sessions at once (default 32).",
     [](O& o, A& a) { return SetNumber(a, 1, 10000, &o.access.sessions.max_sessions); }},
    {"max-sessions-per-user", 0, "N",
     "sessions of one user (default 8); the user's oldest\ngoes",
     G::kAccounts,
     "Sessions of one user (default 8); the user's oldest goes.",
     [](O& o, A& a) { return SetNumber(a, 1, 10000, &o.access.sessions.max_per_user); }},
    {"state-dir", 0, "DIR",
     "the host's state: the device cookie secret (made at\n"
     "first start, mode 0600) as DIR/device-secret",
     G::kAccounts,
     "The host's state, mode 0700: the device cookie secret _DIR/device-secret_, the\n"
     "audit trail _DIR/audit.log_ and, with *--tls-self-signed*, the TLS key and\n"
     "certificate.",
     [](O& o, A& a) { o.state_dir = a.text; return true; }},
    {"device-secret-file", 0, "FILE",
     "the device cookie secret in FILE instead",
     G::kAccounts,
     "The device cookie secret in _FILE_ instead.",
     [](O& o, A& a) { o.device_secret_file = a.text; return true; }},
    {"audit-file", 0, "FILE",
     "the audit trail (logins, logouts, password changes,\n"
     "calls that change state) as hash-chained JSON lines\n"
     "(default DIR/audit.log with --state-dir); it goes\n"
     "to syslog (LOG_AUTH) too",
     G::kAccounts,
     "The audit trail (logins, logouts, password changes, calls that change state) as\n"
     "hash-chained JSON lines (default _DIR/audit.log_ with *--state-dir*).",
     [](O& o, A& a) { o.audit_file = a.text; return true; }},
    {"audit-max-bytes", 0, "N",
     "rotate the audit file at N bytes, keeping one older\nfile FILE.1 (default 1048576)",
     G::kAccounts,
     "Rotate the audit file at _N_ bytes, keeping _FILE.1_ (default 1048576).",
     [](O& o, A& a) { return SetNumber(a, 4096, 1ull << 30, &o.audit_max_bytes); }},
    {"verify-audit", 0, "FILE",
     "check the chain of audit file FILE, exit 1 naming the\nfirst broken record",
     G::kCommands,
     "Check the sequence and chain of the audit file _FILE_; exit 1 naming the first\n"
     "broken record.",
     [](O& o, A& a) { o.verify_audit = a.text; return true; }},
    {"tls-cert", 0, "FILE",
     "serve HTTPS with this PEM certificate (chain)",
     G::kHttps,
     "Serve HTTPS with this PEM certificate (chain).",
     [](O& o, A& a) { o.tls_cert_file = a.text; return true; }},
    {"tls-key", 0, "FILE",
     "and this PEM private key",
     G::kHttps,
     "And this PEM private key.",
     [](O& o, A& a) { o.tls_key_file = a.text; return true; }},
    {"tls-self-signed", 0, nullptr,
     "serve HTTPS with a key and self-signed certificate of\n"
     "this host: DIR/tls-key.pem and DIR/tls-cert.pem of\n"
     "--state-dir DIR, made at first start",
     G::kHttps,
     "Serve HTTPS with a key and self-signed certificate of this host,\n"
     "_DIR/tls-key.pem_ and _DIR/tls-cert.pem_ of *--state-dir*, made at first start.",
     [](O& o, A&) { o.tls_self_signed = true; return true; }},
    {"tls-name", 0, "NAME",
     "also name NAME (DNS name or IP) in that certificate\n(repeatable)",
     G::kHttps,
     "Also name _NAME_ (a DNS name or an IP address) in that certificate (repeatable).",
     [](O& o, A& a) {
       if (!ValidTlsName(a.text))
         return a.Refuse(std::string("--tls-name takes a DNS name or an IP address: ") + a.text);
       o.tls_names.push_back(a.text);
       return true;
     }},
    {"redirect-http", 0, "PORT",
     "with TLS: plain HTTP on PORT of the listen address\n"
     "answers every request 308 to the same path over\n"
     "HTTPS, and nothing else",
     G::kHttps,
     "With TLS: plain HTTP on _PORT_ answers every request 308 to the same path over\n"
     "HTTPS, and nothing else.",
     [](O& o, A& a) { return SetNumber(a, 0, 65535, &o.redirect_port); }},
    {"tls-priority", 0, "STRING",
     "GnuTLS priority string of the versions and suites\n"
     "offered (default: TLS 1.2 and 1.3, AEAD suites with\n"
     "forward secrecy; see docs/host.md)",
     G::kHttps,
     "The GnuTLS priority string (default: TLS 1.2 and 1.3, AEAD suites with forward\n"
     "secrecy).",
     [](O& o, A& a) { o.server.tls_priority = a.text; o.tls_priority_given = true; return true; }},
    {"login-threads", 0, "N",
     "logins checked at once (default: 1 or 2, as the\nmemory allows; see --hash-cost)",
     G::kAccounts,
     "Logins checked at once (default: 1 or 2, as the memory allows; see *--hash-cost*).",
     [](O& o, A& a) { return SetNumber(a, 1, 64, &o.login_threads); }},
    {"hash-password", 0, nullptr,
     "read a new password from stdin (twice on a\n"
     "terminal), check it, print its hash, exit",
     G::kCommands,
     "Read a new password from stdin (twice on a terminal), check it, print its hash on\n"
     "stdout; stderr says how to put it in the accounts file.",
     [](O& o, A&) { o.hash_password = true; return true; }},
    {"check-password", 0, nullptr,
     "read a new password from stdin and only check it:\n"
     "at least 12 characters, not a common password",
     G::kCommands,
     "Read a new password from stdin and only check it.",
     [](O& o, A&) { o.check_password = true; return true; }},
    {"hash-cost", 0, "N",
     "yescrypt cost 1-11 of --hash-password, --add-user\n"
     "and of a password changed over the API (default: 3\n"
     "to 5, so that the hashes under way take at most 5%\n"
     "of the RAM; 5 takes 16 MiB, each step doubles time\n"
     "and memory)",
     G::kAccounts,
     "The yescrypt cost 1-11 of new hashes: *--hash-password*, *--add-user* and a\n"
     "password changed over the API (default: 3 to 5, so that the hashes under way take\n"
     "at most 5% of the RAM; 5 takes 16 MiB, each step doubles time and memory).",
     [](O& o, A& a) { return SetNumber(a, 1, 11, &o.hash_cost); }},
    {"add-user", 0, "USER",
     "with --auth-file FILE: add USER to FILE (made when\n"
     "missing, mode 0600) with a new password, asked twice\n"
     "on the terminal (else two lines of stdin), checked\n"
     "as --check-password does; exit",
     G::kCommands,
     "With *--auth-file* _FILE_: add _USER_ to _FILE_ with a new password. The password\n"
     "is asked twice on the terminal; when stdin is not a terminal it is read as two\n"
     "lines, which must agree. It must pass the password policy (at least 12\n"
     "characters, not a common password). _FILE_ is made (mode 0600) when missing;\n"
     "otherwise a new file replaces it whole (mode 0600, the old owner, every other\n"
     "line kept). A _USER_ that is there already is refused (exit 1) unless *--force*.",
     [](O& o, A& a) { o.add_user = a.text; o.adding = true; return true; }},
    {"force", 0, nullptr,
     "with --add-user: replace the password of a USER\nthat FILE has already",
     G::kCommands,
     "With *--add-user*: replace the password of a _USER_ that _FILE_ has already.",
     [](O& o, A&) { o.force = true; return true; }},
    {"check-config", 0, nullptr,
     "check the options, the accounts file, the TLS files,\n"
     "the modules and the page as a start would, changing\n"
     "nothing; print what is wrong, exit 1 if anything is",
     G::kCommands,
     "Check the options, the accounts file, the TLS key and certificate, the modules\n"
     "and the page as a start would, without making or changing anything. Prints\n"
     "*configuration ok* and exits 0, or prints each error on stderr and exits 1.",
     [](O& o, A&) { o.check = true; return true; }},
    {"daemon", 0, nullptr,
     "with --log syslog: go to the background once\n"
     "listening; when the start fails, exit 1 (the\n"
     "reason is on stderr)",
     G::kServing,
     "With *--log syslog*: go to the background once listening. When the start fails,\n"
     "exit 1; the reason is on stderr.",
     [](O& o, A&) { o.daemon = true; return true; }},
    {"pid-file", 0, "FILE",
     "once listening, write the process id to FILE",
     G::kServing,
     "Once listening, write the process id to _FILE_.",
     [](O& o, A& a) { o.pid_file = a.text; return true; }},
    {"version", 0, nullptr,
     "print the version and exit",
     G::kCommands,
     "Print *kolv-webapid* _VERSION_ and, when built from git, *(git* _DESCRIBE_*)*.",
     [](O&, A& a) {
       std::fprintf(a.out, "kolv-webapid %s\n", KOLV_VERSION_TEXT);
       a.status = 0;
       return false;
     }},
    {"help", 0, nullptr,
     "show this help",
     G::kCommands,
     "Show the options.",
     [](O&, A& a) {
       PrintUsage(a.out);
       a.status = 0;
       return false;
     }},
};
// clang-format on

// The order in which getopt_long knows the options: it lists the candidates of an
// ambiguous abbreviation in this order. New options go at the end.
constexpr const char* kGetoptOrder[] = {
    "modules",
    "www",
    "listen",
    "port",
    "allow-host",
    "log",
    "verbose",
    "max-body",
    "timeout",
    "max-connections",
    "max-connections-per-ip",
    "connection-memory",
    "drain-timeout-ms",
    "help",
    "request-timeout",
    "expect-remote",
    "auth-file",
    "no-auth",
    "session-idle-timeout",
    "session-lifetime",
    "max-sessions",
    "tls-cert",
    "tls-key",
    "hash-password",
    "hash-cost",
    "login-threads",
    "max-queue",
    "max-queue-per-ip",
    "queue-timeout",
    "tls-priority",
    "check-password",
    "max-sessions-per-user",
    "state-dir",
    "device-secret-file",
    "audit-file",
    "audit-max-bytes",
    "verify-audit",
    "tls-self-signed",
    "tls-name",
    "redirect-http",
    "version",
    "add-user",
    "force",
    "check-config",
    "daemon",
    "pid-file",
};

constexpr int kFirstVal = 256;  // getopt_long's value of table entry i: kFirstVal + i

// getopt_long's table, in kGetoptOrder, with the entries it does not name after them.
std::vector<option> GetoptTable(std::string* letters) {
  std::vector<option> longs;
  std::vector<bool> taken(kTable.size());
  auto add = [&](size_t i) {
    const OptionRow& s = kTable[i];
    longs.push_back({s.name, s.arg ? required_argument : no_argument, nullptr,
                     kFirstVal + static_cast<int>(i)});
    taken[i] = true;
  };
  for (const char* name : kGetoptOrder)
    for (size_t i = 0; i < kTable.size(); ++i)
      if (!taken[i] && std::strcmp(kTable[i].name, name) == 0) add(i);
  for (size_t i = 0; i < kTable.size(); ++i)
    if (!taken[i]) add(i);
  longs.push_back({nullptr, 0, nullptr, 0});
  letters->clear();
  for (const OptionRow& s : kTable) {
    if (!s.letter) continue;
    *letters += s.letter;
    if (s.arg) *letters += ':';
  }
  return longs;
}

// One line of text, in scdoc, for the argument name of --help: each upper-case word
// (DIR, ADDR, PORT) in italics, the rest (stderr|syslog, [:]) as it is.
std::string ScdocArg(std::string_view arg) {
  std::string out;
  for (size_t i = 0; i < arg.size();) {
    size_t j = i;
    while (j < arg.size() && ((arg[j] >= 'A' && arg[j] <= 'Z') || (arg[j] >= '0' && arg[j] <= '9')))
      ++j;
    if (j > i && arg[i] >= 'A' && arg[i] <= 'Z') {
      out += '_';
      out += arg.substr(i, j - i);
      out += '_';
      i = j;
    } else {
      out += arg[i++];
    }
  }
  return out;
}

}  // namespace

bool OptionArg::Number(unsigned long long min, unsigned long long max, unsigned long long* v) {
  if (ParseNumber(text, max, v) && *v >= min) return true;
  std::fprintf(err, "kolv-webapid: bad value for --%s: %s (%llu..%llu)\n", name, text, min, max);
  status = 2;
  return false;
}

bool OptionArg::Refuse(const std::string& message) {
  std::fprintf(err, "kolv-webapid: %s\n", message.c_str());
  status = 2;
  return false;
}

const std::vector<OptionRow>& OptionTable() { return kTable; }

void PrintUsage(FILE* out) {
  std::fputs(
      "Usage: kolv-webapid [OPTION]...\n"
      "Serves the web API modules of a folder at POST /webapi/entry and static files.\n"
      "\n",
      out);
  for (const OptionRow& s : kTable) {
    std::string head = s.letter ? std::string("  -") + s.letter + ", --" : std::string("  --");
    head += s.name;
    if (s.arg) head += std::string(" ") + s.arg;
    head.resize(std::max<size_t>(head.size() + 1, kHelpColumn), ' ');
    std::string_view help = s.help;
    for (;;) {
      const size_t nl = help.find('\n');
      std::fprintf(out, "%s%.*s\n", head.c_str(), static_cast<int>(help.substr(0, nl).size()),
                   help.data());
      if (nl == std::string_view::npos) break;
      help.remove_prefix(nl + 1);
      head.assign(kHelpColumn, ' ');
    }
  }
  std::fputs(
      "\n"
      "Once listening it prints one line: listening on http://ADDR:PORT (https:// with TLS)\n",
      out);
}

void PrintScdocOptions(FILE* out) {
  static constexpr struct {
    OptionGroup group;
    const char* title;
    const char* intro;
  } kGroups[] = {
      {OptionGroup::kServing, "Serving", nullptr},
      {OptionGroup::kLimits, "Limits", nullptr},
      {OptionGroup::kAccounts, "Accounts and sessions", nullptr},
      {OptionGroup::kHttps, "HTTPS", nullptr},
      {OptionGroup::kCommands, "Commands", "Each of these does its job and exits."},
  };
  bool first = true;
  for (const auto& g : kGroups) {
    std::fprintf(out, "%s## %s\n\n", first ? "" : "\n", g.title);
    first = false;
    if (g.intro) std::fprintf(out, "%s\n\n", g.intro);
    bool first_in_group = true;
    for (const OptionRow& s : kTable) {
      if (s.group != g.group) continue;
      if (!first_in_group) std::fputc('\n', out);
      first_in_group = false;
      if (s.letter) std::fprintf(out, "*-%c*, ", s.letter);
      std::fprintf(out, "*--%s*%s%s\n", s.name, s.arg ? " " : "",
                   s.arg ? ScdocArg(s.arg).c_str() : "");
      std::string_view man = s.man;
      for (;;) {
        const size_t nl = man.find('\n');
        std::fprintf(out, "\t%.*s\n", static_cast<int>(man.substr(0, nl).size()), man.data());
        if (nl == std::string_view::npos) break;
        man.remove_prefix(nl + 1);
      }
    }
  }
}

int ParseOptions(int argc, char** argv, HostOptions* o, FILE* out, FILE* err) {
  std::string letters;
  const std::vector<option> longs = GetoptTable(&letters);
  optind = 0;  // a fresh scan, also when called before
  int c;
  while ((c = getopt_long(argc, argv, letters.c_str(), longs.data(), nullptr)) != -1) {
    size_t i = kTable.size();
    if (c >= kFirstVal) {
      i = static_cast<size_t>(c - kFirstVal);
    } else {
      for (size_t k = 0; k < kTable.size(); ++k)
        if (kTable[k].letter && kTable[k].letter == c) i = k;
    }
    if (i >= kTable.size()) {  // getopt_long said why
      PrintUsage(err);
      return 2;
    }
    OptionArg a{kTable[i].name, kTable[i].arg ? optarg : nullptr, out, err};
    if (!kTable[i].set(*o, a)) return a.status;
  }
  if (optind < argc) {
    std::fprintf(err, "kolv-webapid: unexpected argument: %s\n", argv[optind]);
    PrintUsage(err);
    return 2;
  }
  if (o->listen_port >= 0) {
    if (o->port_given && o->server.port != static_cast<unsigned>(o->listen_port)) {
      std::fprintf(err, "kolv-webapid: --listen names port %ld and --port %u: give one\n",
                   o->listen_port, o->server.port);
      return 2;
    }
    o->server.port = static_cast<unsigned>(o->listen_port);
  }
  const int commands =
      o->hash_password + o->check_password + o->adding + o->check + !o->verify_audit.empty();
  if (commands > 1) {
    std::fprintf(err,
                 "kolv-webapid: --hash-password, --check-password, --add-user, --check-config "
                 "and --verify-audit exclude each other\n");
    return 2;
  }
  if (o->force && !o->adding) {
    std::fprintf(err, "kolv-webapid: --force goes with --add-user\n");
    return 2;
  }
  if (o->adding && o->access.accounts_file.empty()) {
    std::fprintf(err, "kolv-webapid: --add-user needs --auth-file FILE\n");
    return 2;
  }
  // --add-user does its job whatever --daemon says.
  if (!o->adding && o->daemon && (commands || o->sink != LogSink::kSyslog)) {
    std::fprintf(err, "kolv-webapid: --daemon needs --log syslog (and no command)\n");
    return 2;
  }
  return -1;
}

std::string OptionConflict(const HostOptions& o) {
  if (o.access.accounts_file.empty() == !o.no_auth)
    return o.no_auth ? "--auth-file and --no-auth exclude each other"
                     : "no accounts: give --auth-file FILE (or --no-auth on a loopback address)";
  if (o.no_auth && !IsLoopback(o.server.listen_addr))
    return "--no-auth is only for a loopback --listen address, not " + o.server.listen_addr;
  if (o.tls_cert_file.empty() != o.tls_key_file.empty())
    return "--tls-cert and --tls-key go together";
  if (o.tls_self_signed && (!o.tls_cert_file.empty() || o.state_dir.empty()))
    return o.tls_cert_file.empty() ? "--tls-self-signed needs --state-dir DIR"
                                   : "--tls-self-signed and --tls-cert exclude each other";
  if (!o.tls_names.empty() && !o.tls_self_signed) return "--tls-name needs --tls-self-signed";
  const bool tls = o.tls_self_signed || !o.tls_cert_file.empty();
  if (o.tls_priority_given && !tls)
    return "--tls-priority needs --tls-cert and --tls-key, or --tls-self-signed";
  if (o.redirect_port >= 0 && !tls)
    return "--redirect-http needs TLS (--tls-cert and --tls-key, or --tls-self-signed)";
  return "";
}

bool IsLoopback(std::string addr) {
  if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']')
    addr = addr.substr(1, addr.size() - 2);
  in_addr a4;
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  return inet_pton(AF_INET6, addr.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

}  // namespace kolvhost
