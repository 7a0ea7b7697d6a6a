// SPDX-License-Identifier: Apache-2.0
// The command line of kolv-webapid: one table of its options, which parses argv, prints
// --help and writes the OPTIONS section of its manual page.
#ifndef KOLV_HOST_OPTIONS_H_
#define KOLV_HOST_OPTIONS_H_

#include <cstdio>
#include <string>
#include <vector>

#include "access.h"
#include "http_server.h"
#include "log.h"

namespace kolvhost {

// The installed folders of modules and page (the defaults of --modules and --www).
extern const char* const kDefaultModuleDir;
extern const char* const kDefaultWwwDir;

// What the command line says; the defaults are those of an empty one.
struct HostOptions {
  ServerOptions server;
  AccessOptions access;
  // A missing default folder is no error; a named one is.
  std::string modules_dir = kDefaultModuleDir, www_dir = kDefaultWwwDir;
  bool default_modules = true, default_www = true;
  LogSink sink = LogSink::kStderr;
  int level = LOG_INFO;
  bool expect_remote = false;
  long listen_port = -1;  // a port given with --listen
  bool port_given = false;
  bool no_auth = false;
  unsigned hash_cost = 0;      // 0: from MemTotal (ChooseHashBudget)
  unsigned login_threads = 0;  // 0: from MemTotal
  std::string tls_cert_file, tls_key_file;
  bool tls_priority_given = false, tls_self_signed = false;
  std::vector<std::string> tls_names;
  int redirect_port = -1;
  std::string state_dir, device_secret_file, audit_file;
  size_t audit_max_bytes = 1 << 20;
  std::string pid_file;
  bool daemon = false;
  // Commands, which do their job instead of serving.
  bool hash_password = false, check_password = false, check = false;
  bool adding = false, force = false;
  std::string add_user, verify_audit;
};

// The argument of one option, handed to its handler, and where the parse stops.
struct OptionArg {
  const char* name;  // the option's long name
  const char* text;  // its argument; null for an option without one
  FILE* out;         // --help and --version
  FILE* err;         // refusals
  int status = -1;   // set by a handler that ends the parse: the exit status

  // `text` as a number in [min, max] into `*v`; else says so on `err` (status 2).
  bool Number(unsigned long long min, unsigned long long max, unsigned long long* v);
  // Refuses `text` with `message` on `err` ("kolv-webapid: MESSAGE"), status 2.
  bool Refuse(const std::string& message);
};

// The man page's subsections of OPTIONS, in their order.
enum class OptionGroup { kServing, kLimits, kAccounts, kHttps, kCommands };

struct OptionRow {
  const char* name;   // long name, without "--"
  char letter;        // short option, 0 for none
  const char* arg;    // the argument's name in --help (ADDR[:PORT]); null for none
  const char* help;   // the --help text, lines apart by '\n'
  OptionGroup group;  // where the man page lists it
  const char* man;    // the man page's paragraph (scdoc), lines apart by '\n'
  // Sets the option into `o`; false (with a.status set) ends the parse.
  bool (*set)(HostOptions& o, OptionArg& a);
};

// The options, in the order of --help.
const std::vector<OptionRow>& OptionTable();

// Parses argv (getopt_long: long options, abbreviated as far as unambiguous) into `o`
// and checks what needs no file: one command at most, --force with --add-user, a port
// in --listen and --port alike. Returns -1 to go on, else main's exit status: 0 after
// --help or --version (printed on `out`), 2 for a bad command line (said on `err`;
// getopt_long says its own refusals on stderr, then the usage follows on `err`).
// May be called again (it resets getopt_long); permutes argv as getopt_long does.
int ParseOptions(int argc, char** argv, HostOptions* o, FILE* out, FILE* err);

// The checks of a start (and of --check-config) among the options themselves: the
// message of the first conflict (accounts, loopback for --no-auth, TLS), or "" when
// there is none.
std::string OptionConflict(const HostOptions& o);

// True for a loopback address (127.0.0.0/8, ::1; brackets allowed).
bool IsLoopback(std::string addr);

// --help's text on `out`.
void PrintUsage(FILE* out);

// The OPTIONS section's subsections of the manual page, in scdoc.
void PrintScdocOptions(FILE* out);

}  // namespace kolvhost

#endif  // KOLV_HOST_OPTIONS_H_
