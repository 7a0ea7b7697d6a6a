// SPDX-License-Identifier: Apache-2.0
#include "options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace kolvhost {
namespace {

std::string Drain(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

struct Parsed {
  int status;
  std::string out, err;  // err: the parser's and getopt_long's (stderr), in order
  HostOptions o;
};

// ParseOptions over `args` (after the program's name), stderr caught in a file.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kolv-webapid");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  EXPECT_TRUE(out && err);
  std::fflush(stderr);
  kolv::UniqueFd saved(dup(STDERR_FILENO));
  dup2(fileno(err), STDERR_FILENO);
  p.status = ParseOptions(static_cast<int>(args.size()), argv.data(), &p.o, out, stderr);
  std::fflush(stderr);
  dup2(saved.get(), STDERR_FILENO);
  saved.reset();
  p.out = Drain(out);
  p.err = Drain(err);
  return p;
}

std::string Usage() {
  FILE* f = std::tmpfile();
  PrintUsage(f);
  return Drain(f);
}

TEST(OptionsTest, SetsTheFieldsOfGoodOptions) {
  const struct {
    std::vector<std::string> args;
    std::function<void(const HostOptions&)> check;
  } kCases[] = {
      {{},
       [](const HostOptions& o) {
         EXPECT_EQ(o.server.listen_addr, "127.0.0.1");
         EXPECT_EQ(o.server.port, 8080u);
         EXPECT_EQ(o.modules_dir, kDefaultModuleDir);
         EXPECT_TRUE(o.default_modules);
         EXPECT_TRUE(o.default_www);
         EXPECT_EQ(o.sink, LogSink::kStderr);
         EXPECT_EQ(o.level, LOG_INFO);
         EXPECT_EQ(o.redirect_port, -1);
         EXPECT_EQ(o.hash_cost, 0u);
       }},
      {{"--modules", "m", "--www=w", "--verbose", "--log", "syslog", "--expect-remote"},
       [](const HostOptions& o) {
         EXPECT_EQ(o.modules_dir, "m");
         EXPECT_FALSE(o.default_modules);
         EXPECT_EQ(o.www_dir, "w");
         EXPECT_FALSE(o.default_www);
         EXPECT_EQ(o.level, LOG_DEBUG);
         EXPECT_EQ(o.sink, LogSink::kSyslog);
         EXPECT_TRUE(o.expect_remote);
       }},
      {{"--listen", "[::]:80", "--allow-host", "a", "--allow-host", "b:9"},
       [](const HostOptions& o) {
         EXPECT_EQ(o.server.listen_addr, "[::]");
         EXPECT_EQ(o.server.port, 80u);
         EXPECT_EQ(o.server.allow_hosts, (std::vector<std::string>{"a", "b:9"}));
       }},
      {{"--listen", "10.0.0.1:81", "--port", "81"},
       [](const HostOptions& o) {
         EXPECT_EQ(o.server.listen_addr, "10.0.0.1");
         EXPECT_EQ(o.server.port, 81u);
       }},
      {{"--listen", "::1", "--port", "0"},
       [](const HostOptions& o) {
         EXPECT_EQ(o.server.listen_addr, "::1");
         EXPECT_EQ(o.server.port, 0u);
       }},
      // Each bound of a number is taken; abbreviations as far as unambiguous.
      {{"--max-body",
        "67108864",
        "--timeout",
        "1",
        "--request-timeout",
        "3600",
        "--max-connections",
        "10000",
        "--max-connections-per-ip",
        "1",
        "--max-queue",
        "1",
        "--max-queue-per-ip",
        "10000",
        "--queue-timeout",
        "100",
        "--connection-memory",
        "4096",
        "--drain-timeout-ms",
        "0",
        "--verb"},
       [](const HostOptions& o) {
         EXPECT_EQ(o.server.max_body, 64u << 20);
         EXPECT_EQ(o.server.connection_timeout_s, 1u);
         EXPECT_EQ(o.server.request_timeout_s, 3600u);
         EXPECT_EQ(o.server.max_connections, 10000u);
         EXPECT_EQ(o.server.max_connections_per_ip, 1u);
         EXPECT_EQ(o.server.queue.total, 1u);
         EXPECT_EQ(o.server.queue.per_address, 10000u);
         EXPECT_EQ(o.server.queue.wait_timeout_ms, 100);
         EXPECT_EQ(o.server.connection_memory, 4096u);
         EXPECT_EQ(o.server.drain_timeout_ms, 0);
         EXPECT_EQ(o.level, LOG_DEBUG);
       }},
      {{"--auth-file",
        "f",
        "--session-idle-timeout",
        "86400",
        "--session-lifetime=2592000",
        "--max-sessions",
        "7",
        "--max-sessions-per-user",
        "2",
        "--login-threads",
        "64",
        "--hash-cost",
        "11",
        "--state-dir",
        "d",
        "--device-secret-file",
        "s",
        "--audit-file",
        "a",
        "--audit-max-bytes",
        "4096"},
       [](const HostOptions& o) {
         EXPECT_EQ(o.access.accounts_file, "f");
         EXPECT_EQ(o.access.sessions.idle_timeout_s, 86400u);
         EXPECT_EQ(o.access.sessions.lifetime_s, 2592000u);
         EXPECT_EQ(o.access.sessions.max_sessions, 7u);
         EXPECT_EQ(o.access.sessions.max_per_user, 2u);
         EXPECT_EQ(o.login_threads, 64u);
         EXPECT_EQ(o.hash_cost, 11u);
         EXPECT_EQ(o.state_dir, "d");
         EXPECT_EQ(o.device_secret_file, "s");
         EXPECT_EQ(o.audit_file, "a");
         EXPECT_EQ(o.audit_max_bytes, 4096u);
       }},
      {{"--tls-cert", "c", "--tls-key", "k", "--tls-priority", "NORMAL", "--redirect-http", "0",
        "--tls-self-signed", "--tls-name", "box.example", "--tls-name", "10.0.0.1"},
       [](const HostOptions& o) {
         EXPECT_EQ(o.tls_cert_file, "c");
         EXPECT_EQ(o.tls_key_file, "k");
         EXPECT_EQ(o.server.tls_priority, "NORMAL");
         EXPECT_TRUE(o.tls_priority_given);
         EXPECT_EQ(o.redirect_port, 0);
         EXPECT_TRUE(o.tls_self_signed);
         EXPECT_EQ(o.tls_names, (std::vector<std::string>{"box.example", "10.0.0.1"}));
       }},
      {{"--add-user", "admin", "--auth-file", "f", "--force", "--daemon"},
       [](const HostOptions& o) {
         EXPECT_TRUE(o.adding);
         EXPECT_EQ(o.add_user, "admin");
         EXPECT_TRUE(o.force);
       }},
      {{"--daemon", "--log", "syslog", "--pid-file", "p"},
       [](const HostOptions& o) {
         EXPECT_TRUE(o.daemon);
         EXPECT_EQ(o.pid_file, "p");
       }},
      {{"--check-config"}, [](const HostOptions& o) { EXPECT_TRUE(o.check); }},
      {{"--hash-p"}, [](const HostOptions& o) { EXPECT_TRUE(o.hash_password); }},
      {{"--check-password"}, [](const HostOptions& o) { EXPECT_TRUE(o.check_password); }},
      {{"--verify-audit", "v"}, [](const HostOptions& o) { EXPECT_EQ(o.verify_audit, "v"); }},
  };
  for (const auto& c : kCases) {
    const std::string shown = ::testing::PrintToString(c.args);
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.status, -1) << shown << ": " << p.err;
    EXPECT_EQ(p.out + p.err, "") << shown;
    c.check(p.o);
  }
}

TEST(OptionsTest, RefusesABadCommandLineWithStatusTwo) {
  const std::string usage = Usage();
  const struct {
    std::vector<std::string> args;
    std::string err;     // exactly, before the usage
    bool usage = false;  // the usage follows
  } kCases[] = {
      // getopt_long's own refusals, then the usage.
      {{"--port"}, "kolv-webapid: option '--port' requires an argument\n", true},
      {{"--bogus"}, "kolv-webapid: unrecognized option '--bogus'\n", true},
      {{"--verbose=3"}, "kolv-webapid: option '--verbose' doesn't allow an argument\n", true},
      {{"-h"}, "kolv-webapid: invalid option -- 'h'\n", true},
      {{"--max-"},
       "kolv-webapid: option '--max-' is ambiguous; possibilities: '--max-body' "
       "'--max-connections' '--max-connections-per-ip' '--max-sessions' '--max-queue' "
       "'--max-queue-per-ip' '--max-sessions-per-user'\n",
       true},
      {{"--a"},
       "kolv-webapid: option '--a' is ambiguous; possibilities: '--allow-host' '--auth-file' "
       "'--audit-file' '--audit-max-bytes' '--add-user'\n",
       true},
      {{"extra"}, "kolv-webapid: unexpected argument: extra\n", true},
      {{"--no-auth", "--", "--port"}, "kolv-webapid: unexpected argument: --port\n", true},
      // Bad values.
      {{"--port", "70000"}, "kolv-webapid: bad value for --port: 70000 (0..65535)\n"},
      {{"--port", "-1"}, "kolv-webapid: bad value for --port: -1 (0..65535)\n"},
      {{"--port", ""}, "kolv-webapid: bad value for --port:  (0..65535)\n"},
      {{"--port", "8x"}, "kolv-webapid: bad value for --port: 8x (0..65535)\n"},
      {{"--max-body", "99999999999999999999"},
       "kolv-webapid: bad value for --max-body: 99999999999999999999 (2..67108864)\n"},
      {{"--queue-t", "99"}, "kolv-webapid: bad value for --queue-timeout: 99 (100..3600000)\n"},
      {{"--hash-cost", "12"}, "kolv-webapid: bad value for --hash-cost: 12 (1..11)\n"},
      {{"--audit-max-bytes", "4095"},
       "kolv-webapid: bad value for --audit-max-bytes: 4095 (4096..1073741824)\n"},
      {{"--log", "file"}, "kolv-webapid: --log takes stderr or syslog\n"},
      {{"--listen", "1.2.3.4:65536"},
       "kolv-webapid: bad value for --listen: 1.2.3.4:65536 (ADDR, IPV4:PORT or [IPV6]:PORT, "
       "PORT 0..65535)\n"},
      {{"--listen", "[::]x"},
       "kolv-webapid: bad value for --listen: [::]x (ADDR, IPV4:PORT or [IPV6]:PORT, PORT "
       "0..65535)\n"},
      {{"--tls-name", "bad name"},
       "kolv-webapid: --tls-name takes a DNS name or an IP address: bad name\n"},
      // A bad value ends the parse before a later --help.
      {{"--max-body", "1", "--help"}, "kolv-webapid: bad value for --max-body: 1 (2..67108864)\n"},
      // Options that do not go together.
      {{"--listen", "127.0.0.1:80", "--port", "81"},
       "kolv-webapid: --listen names port 80 and --port 81: give one\n"},
      {{"--hash-password", "--verify-audit", "f"},
       "kolv-webapid: --hash-password, --check-password, --add-user, --check-config and "
       "--verify-audit exclude each other\n"},
      {{"--add-user", "a", "--auth-file", "f", "--check-config"},
       "kolv-webapid: --hash-password, --check-password, --add-user, --check-config and "
       "--verify-audit exclude each other\n"},
      {{"--force", "--auth-file", "f"}, "kolv-webapid: --force goes with --add-user\n"},
      {{"--add-user", "a"}, "kolv-webapid: --add-user needs --auth-file FILE\n"},
      {{"--daemon"}, "kolv-webapid: --daemon needs --log syslog (and no command)\n"},
      {{"--daemon", "--log", "syslog", "--check-config"},
       "kolv-webapid: --daemon needs --log syslog (and no command)\n"},
  };
  for (const auto& c : kCases) {
    const std::string shown = ::testing::PrintToString(c.args);
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.status, 2) << shown;
    EXPECT_EQ(p.out, "") << shown;
    EXPECT_EQ(p.err, c.err + (c.usage ? usage : "")) << shown;
  }
}

TEST(OptionsTest, HelpAndVersionEndTheParseWithStatusZero) {
  const std::string usage = Usage();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"--hel"}, {"--port", "1", "--help", "--bogus"}}) {
    const Parsed p = Parse(args);
    EXPECT_EQ(p.status, 0) << ::testing::PrintToString(args);
    EXPECT_EQ(p.out, usage);
    EXPECT_EQ(p.err, "");
  }
  const Parsed p = Parse({"--version"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out.rfind("kolv-webapid ", 0), 0u) << p.out;
  EXPECT_EQ(p.out.back(), '\n');
  EXPECT_EQ(p.out.find('\n'), p.out.size() - 1);
}

TEST(OptionsTest, ConflictsOfAStartAreNamed) {
  const struct {
    std::vector<std::string> args;
    const char* conflict;
  } kCases[] = {
      {{}, "no accounts: give --auth-file FILE (or --no-auth on a loopback address)"},
      {{"--auth-file", "f"}, ""},
      {{"--no-auth"}, ""},
      {{"--no-auth", "--listen", "[::1]"}, ""},
      {{"--no-auth", "--listen", "127.9.9.9"}, ""},
      {{"--no-auth", "--auth-file", "f"}, "--auth-file and --no-auth exclude each other"},
      {{"--no-auth", "--listen", "10.0.0.1"},
       "--no-auth is only for a loopback --listen address, not 10.0.0.1"},
      {{"--no-auth", "--listen", "[::]"},
       "--no-auth is only for a loopback --listen address, not [::]"},
      {{"--no-auth", "--tls-cert", "c"}, "--tls-cert and --tls-key go together"},
      {{"--no-auth", "--tls-key", "k"}, "--tls-cert and --tls-key go together"},
      {{"--no-auth", "--tls-self-signed"}, "--tls-self-signed needs --state-dir DIR"},
      {{"--no-auth", "--tls-self-signed", "--state-dir", "d", "--tls-cert", "c", "--tls-key", "k"},
       "--tls-self-signed and --tls-cert exclude each other"},
      {{"--no-auth", "--tls-name", "box.example"}, "--tls-name needs --tls-self-signed"},
      {{"--no-auth", "--tls-priority", "NORMAL"},
       "--tls-priority needs --tls-cert and --tls-key, or --tls-self-signed"},
      {{"--no-auth", "--redirect-http", "80"},
       "--redirect-http needs TLS (--tls-cert and --tls-key, or --tls-self-signed)"},
      {{"--no-auth", "--tls-self-signed", "--state-dir", "d", "--tls-name", "box.example",
        "--tls-priority", "NORMAL", "--redirect-http", "80"},
       ""},
      {{"--no-auth", "--tls-cert", "c", "--tls-key", "k", "--redirect-http", "80"}, ""},
  };
  for (const auto& c : kCases) {
    const Parsed p = Parse(c.args);
    ASSERT_EQ(p.status, -1) << p.err;
    EXPECT_EQ(OptionConflict(p.o), c.conflict) << ::testing::PrintToString(c.args);
  }
}

// --help and the manual page's OPTIONS come from the table, each option once.
TEST(OptionsTest, HelpAndManualPageListEveryOptionOnce) {
  const std::string usage = Usage();
  FILE* f = std::tmpfile();
  PrintScdocOptions(f);
  const std::string page = Drain(f);
  std::set<std::string> names;
  for (const OptionRow& s : OptionTable()) {
    EXPECT_TRUE(names.insert(s.name).second) << s.name << " twice";
    ASSERT_TRUE(s.help && *s.help && s.man && *s.man && s.set) << s.name;
    std::string head = std::string("\n  --") + s.name + (s.arg ? std::string(" ") + s.arg : "");
    const size_t at = usage.find(head + " ");
    ASSERT_NE(at, std::string::npos) << s.name;
    // Its help starts at column 29.
    EXPECT_EQ(usage.find_first_not_of(' ', at + head.size()), at + 1 + 29) << s.name;
    const std::string bold = std::string("\n*--") + s.name + "*";
    EXPECT_NE(page.find(bold), std::string::npos) << s.name;
    EXPECT_EQ(page.find(bold), page.rfind(bold)) << s.name;
  }
  size_t last = 0;
  for (const char* group : {"## Serving\n", "## Limits\n", "## Accounts and sessions\n",
                            "## HTTPS\n", "## Commands\n"}) {
    const size_t at = page.find(group);
    ASSERT_NE(at, std::string::npos) << group;
    EXPECT_GE(at, last) << group;
    last = at;
  }
  EXPECT_NE(page.find("*--listen* _ADDR_[:_PORT_]\n\t"), std::string::npos);
  EXPECT_NE(page.find("*--log* stderr|syslog\n\t"), std::string::npos);
}

}  // namespace
}  // namespace kolvhost
