// SPDX-License-Identifier: Apache-2.0
// kolv-webapi: calls a web API method on a running host, or in-process on a module.
#include <curl/curl.h>
#include <getopt.h>
#include <json/writer.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "access.h"
#include "dispatch.h"
#include "envelope.h"
#include "kolv_version.h"
#include "log.h"
#include "module_loader.h"
#include "password_input.h"

namespace {

using namespace kolvhost;

// Exit codes.
constexpr int kExitOk = 0;           // the call succeeded
constexpr int kExitErrorAnswer = 1;  // the answer was an error
constexpr int kExitUsage = 2;        // bad command line
constexpr int kExitFailure = 3;      // no answer: host unreachable, module not loadable

void Usage(FILE* out) {
  std::fputs(
      "Usage: kolv-webapi [--url URL] [--user USER] call API VERSION METHOD [PARAMS-JSON]\n"
      "       kolv-webapi --module PATH call API VERSION METHOD [PARAMS-JSON]\n"
      "       kolv-webapi --module PATH list\n"
      "Calls one web API method and says what it did: a set's outcome in words\n"
      "(\"applied\", \"no change\"), other answers as \"name: value\" lines, errors\n"
      "in words with their code (on stderr).\n"
      "\n"
      "  --url URL      the host (default http://127.0.0.1:8080); a URL without a path\n"
      "                 posts to /webapi/entry\n"
      "  --user USER    log in as USER first, and out after the call; the password\n"
      "                 comes from --password-file, else $KOLV_WEBAPI_PASSWORD, else\n"
      "                 stdin (not echoed on a terminal)\n"
      "  --password-file FILE  the password: the file's first line\n"
      "  --cacert FILE  trust the certificate(s) of FILE for an https:// URL\n"
      "  --json         print the answer as the JSON the host sent, nothing else\n"
      "  --module PATH  load this module and make the call in-process; a callback it\n"
      "                 registers runs after the answer is printed (REMOTE_ADDR is\n"
      "                 taken from the environment)\n"
      "  --version      print the version and exit\n"
      "  --help         show this help\n"
      "\n"
      "Exit status: 0 success, 1 error answer, 2 usage, 3 no answer.\n",
      out);
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Notes a "Connection: close" header: the host answers so a call whose module acts
// after the answer (a callback).
size_t NoteClose(char* data, size_t size, size_t n, void* out) {
  static constexpr char kClose[] = "connection: close";
  if (size * n >= sizeof kClose - 1 && strncasecmp(data, kClose, sizeof kClose - 1) == 0)
    *static_cast<bool*>(out) = true;
  return size * n;
}

// How the answer is printed, and what the call was.
struct Output {
  bool json = false;  // the answer's JSON as sent
  std::string api;    // the call's
  std::string method;
  std::string ifname;     // the call's "ifname", if any
  bool deferred = false;  // the module acts after the answer (it registered a callback)
};

// What an error code means, in words.
const char* ErrorWords(int code) {
  switch (code) {
    case 4000:
      return "the request is not valid JSON";
    case 4001:
      return "the request is not an envelope with api, version and method";
    case 4002:
      return "params is not a JSON object";
    case 4003:
      return "the host serves no such API";
    case 4004:
      return "the host serves no such version of this API";
    case 4005:
      return "the API has no such method";
    case 4006:
      return "the request is not of type application/json";
    case 4007:
      return "the request is too large";
    case 4008:
      return "the host refused the request's Host or Origin";
    case 4009:
      return "the request is not a POST";
    case 4010:
      return "the module gave no answer";
    case 4011:
      return "the host is busy; try again in a moment";
    case 4012:
      return "the request's framing is ambiguous";
    case 4020:
      return "no live session: log in with --user";
    case 4021:
      return "the session's token is missing or wrong";
    case 4022:
      return "wrong user name or password";
    case 4023:
      return "too many failed logins; wait, then try again";
    case 4024:
      return "too many logins under way; try again in a moment";
    case 4025:
      return "the new password is refused";
    case 4026:
      return "the new password could not be saved";
    case 4300:
      return "the operation failed (the appliance's log says why)";
    case 4302:
      return "a parameter is missing or of the wrong type";
    default:
      return "error";
  }
}

// A scalar for people: a plain one-line text as it is, other texts quoted, null "none".
std::string ScalarText(const Json::Value& v) {
  if (v.isNull()) return "none";
  if (v.isString()) {
    const std::string t = v.asString();
    bool plain = !t.empty() && t.front() != ' ' && t.back() != ' ' && t.front() != '"';
    for (const char c : t) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
    if (plain) return t;
  }
  std::string text = WriteJson(v);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool IsScalar(const Json::Value& v) { return !v.isObject() && !v.isArray(); }

// `v` as "name: value" lines, members indented under their object, array items as
// "- " lines. `first` is what starts the first line (a "- " of the array it is in).
void PrintValue(const Json::Value& v, const std::string& indent, std::string first = "") {
  const auto line = [&](const std::string& text) {
    std::cout << (first.empty() ? indent : first) << text << "\n";
    first.clear();
  };
  if (IsScalar(v)) return line(ScalarText(v));
  if (v.empty()) return line(v.isArray() ? "(no items)" : "(nothing)");
  if (v.isArray()) {
    for (const auto& item : v) {
      if (!first.empty()) line("");
      PrintValue(item, indent + "  ", indent + "- ");
    }
    return;
  }
  for (const auto& name : v.getMemberNames()) {
    const Json::Value& m = v[name];
    if (IsScalar(m) || m.empty()) {
      const std::string text = IsScalar(m)   ? ScalarText(m)
                               : m.isArray() ? "(no items)"
                                             : "(nothing)";
      line(name + ": " + text);
    } else {
      line(name + ":");
      PrintValue(m, indent + "  ");
    }
  }
}

// The redirect payload that a set answers when it has changed something.
bool IsRedirect(const Json::Value& data) {
  return data.isObject() && data["redirect"].isBool() && data["redirect"].asBool();
}

// Says in words what the call did; errors on stderr.
void PrintWords(const Json::Value& answer, const Output& out) {
  if (!(answer["success"].isBool() && answer["success"].asBool())) {
    const Json::Value& error =
        answer["error"].isObject() ? answer["error"] : Json::Value::nullSingleton();
    const Json::Value code_v = error.get("code", Json::Value()),
                      detail_v = error.get("detail", Json::Value());
    const int code = code_v.isInt() ? code_v.asInt() : 0;
    const std::string words = ErrorWords(code);
    std::string detail;
    if (code == 4302) {
      // The parameter's name; the MAC clone API names none for its "mac".
      if (detail_v.isString() && !detail_v.asString().empty())
        detail = ": " + detail_v.asString();
      else if (detail_v.isNull() && out.api == "KOLV.Core.Network.MACClone")
        detail = ": mac";
    } else if (!detail_v.isNull() && !(detail_v.isString() && detail_v.asString().empty()) &&
               ScalarText(detail_v) != words) {
      detail = " (the host says: " + ScalarText(detail_v) + ")";
    }
    std::fprintf(stderr, "kolv-webapi: error %d: %s%s\n", code, words.c_str(), detail.c_str());
    return;
  }
  const Json::Value& data = answer["data"];
  const bool is_set = out.method.rfind("set", 0) == 0;
  if (data.isNull()) {
    std::cout << (is_set ? "no change" : "done (no data)") << std::endl;
  } else if (IsRedirect(data)) {
    std::string text = "applied";
    if (out.deferred)
      text += "; " + (out.ifname.empty() ? "the interface" : out.ifname) +
              " switches after this answer";
    // The addresses the admin page moves to, if any (the auth key is not shown).
    std::string to;
    const Json::Value& ips = data["ip_list"];
    for (const auto& ip : ips.isArray() ? ips : Json::Value(Json::arrayValue))
      if (ip.isString()) to += (to.empty() ? "" : ", ") + ip.asString();
    if (!to.empty()) text += "; the appliance is reached at " + to + " from now on";
    std::cout << text << std::endl;
  } else {
    PrintValue(data, "");
    std::cout.flush();
  }
}

// Prints an answer body; returns the exit code it stands for.
int PrintAnswer(const std::string& body, const Output& out) {
  Json::Value answer;
  std::string message;
  if (!ParseStrictJson(body, &answer, &message) || !answer.isObject()) {
    std::fprintf(stderr, "kolv-webapi: the answer is not a JSON object: %s\n", body.c_str());
    return kExitFailure;
  }
  if (out.json) {
    Json::StreamWriterBuilder w;
    w["indentation"] = "  ";
    w["emitUTF8"] = true;
    std::cout << Json::writeString(w, answer) << std::endl;
  } else {
    PrintWords(answer, out);
  }
  return answer["success"].isBool() && answer["success"].asBool() ? kExitOk : kExitErrorAnswer;
}

// One HTTP client for the login, the call and the logout (its cookie engine keeps
// the session cookie).
class Http {
 public:
  explicit Http(const std::string& cacert) : curl_(curl_easy_init()) {
    if (!curl_) return;
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");  // cookies in memory only
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    if (!cacert.empty()) curl_easy_setopt(curl_, CURLOPT_CAINFO, cacert.c_str());
  }
  ~Http() {
    if (curl_) curl_easy_cleanup(curl_);
  }
  // POSTs `body`; false (with a message on stderr) when no answer came.
  bool Post(const std::string& url, const std::string& body, const std::string& csrf,
            std::string* answer, bool* closed = nullptr) {
    if (!curl_) return false;
    answer->clear();
    bool close = false;
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, NoteClose);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &close);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    const std::string token = std::string(kCsrfHeader) + ": " + csrf;
    if (!csrf.empty()) headers = curl_slist_append(headers, token.c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, answer);
    const CURLcode rc = curl_easy_perform(curl_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, "");
    curl_slist_free_all(headers);
    if (closed) *closed = close;
    if (rc != CURLE_OK) {
      std::fprintf(stderr, "kolv-webapi: %s: %s\n", url.c_str(), curl_easy_strerror(rc));
      return false;
    }
    return true;
  }

 private:
  CURL* curl_;
};

// The entry URL of `url` (a URL without a path posts to /webapi/entry) and the URL of
// `name` ("login", "logout") beside it.
std::string EntryUrl(std::string url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos || url.find('/', scheme + 3) == std::string::npos ||
      url.compare(url.find('/', scheme + 3), std::string::npos, "/") == 0) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/webapi/entry";
  }
  return url;
}
std::string BesideUrl(const std::string& entry, const std::string& name) {
  return entry.substr(0, entry.rfind('/') + 1) + name;
}

// The password for --user: the file's first line, else $KOLV_WEBAPI_PASSWORD, else a
// line of stdin (not echoed on a terminal).
bool ReadPassword(const std::string& file, std::string* password) {
  if (!file.empty()) {
    std::ifstream in(file);
    if (!in || !std::getline(in, *password)) {
      std::fprintf(stderr, "kolv-webapi: cannot read the password file %s\n", file.c_str());
      return false;
    }
  } else if (const char* env = std::getenv("KOLV_WEBAPI_PASSWORD")) {
    *password = env;
  } else {
    kolvhost::ReadPasswordLine("Password: ", password);
  }
  if (!password->empty() && password->back() == '\r') password->pop_back();
  if (password->empty()) {
    std::fprintf(stderr, "kolv-webapi: the password is empty\n");
    return false;
  }
  return true;
}

// Logs in when `user` is given, makes the call, logs out; prints the call's answer
// (or the refused login's).
int CallUrl(const std::string& url, const std::string& cacert, const std::string& user,
            std::string password, const std::string& body, Output out) {
  Http http(cacert);
  const std::string entry = EntryUrl(url);
  std::string answer, csrf;
  if (!user.empty()) {
    Json::Value login(Json::objectValue);
    login["username"] = user;
    login["password"] = password;
    std::string login_body = WriteJson(login);
    explicit_bzero(password.data(), password.size());
    login["password"] = "";
    const bool answered = http.Post(BesideUrl(entry, "login"), login_body, "", &answer);
    explicit_bzero(login_body.data(), login_body.size());
    if (!answered) return kExitFailure;
    Json::Value parsed;
    std::string message;
    if (!ParseStrictJson(answer, &parsed, &message) || !parsed.isObject() ||
        !parsed["success"].isBool() || !parsed["success"].asBool()) {
      std::fprintf(stderr, "kolv-webapi: the login as %s was refused\n", user.c_str());
      return PrintAnswer(answer, out) == kExitOk ? kExitFailure : kExitErrorAnswer;
    }
    csrf = parsed["data"]["csrf_token"].asString();
  }
  const bool answered = http.Post(entry, body, csrf, &answer, &out.deferred);
  const int rc = answered ? PrintAnswer(answer, out) : kExitFailure;
  std::string ignored;
  if (!user.empty() && !http.Post(BesideUrl(entry, "logout"), "{}", csrf, &ignored))
    std::fprintf(stderr, "kolv-webapi: the logout failed; the session ends by its timeout\n");
  return rc;
}

int CallModule(const std::string& path, const Envelope& env, Output out) {
  ModuleSet modules;
  std::string error;
  if (modules.LoadFile(path, &error) != 0) {
    std::fprintf(stderr, "kolv-webapi: module %s: %s\n", path.c_str(), error.c_str());
    return kExitFailure;
  }
  APIEntryFunc func = nullptr;
  Answer answer;
  if (const int code = modules.Find(env.api, env.version, env.method, &func)) {
    answer = HostErrorAnswer(code, "not served by " + path + ": " + env.api + " v" +
                                       std::to_string(env.version) + " " + env.method);
  } else {
    answer = Invoke(func, env, "");
  }
  out.deferred = answer.has_callback();
  const int rc = PrintAnswer(answer.body, out);
  if (answer.has_callback()) answer.call->response.RunCallback();
  return rc;
}

int ListModule(const std::string& path) {
  ModuleSet modules;
  std::string error;
  if (modules.LoadFile(path, &error) != 0) {
    std::fprintf(stderr, "kolv-webapi: module %s: %s\n", path.c_str(), error.c_str());
    return kExitFailure;
  }
  for (const auto& row : modules.Rows())
    std::printf("%s %d %s\n", row.api.c_str(), row.version, row.method.c_str());
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"url", required_argument, nullptr, 'u'},
      {"module", required_argument, nullptr, 'm'},
      {"user", required_argument, nullptr, 'U'},
      {"password-file", required_argument, nullptr, 'P'},
      {"cacert", required_argument, nullptr, 'C'},
      {"json", no_argument, nullptr, 'j'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  std::string url = "http://127.0.0.1:8080", module, user, password_file, cacert;
  bool url_given = false;
  Output out;
  int c;
  while ((c = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'u':
        url = optarg;
        url_given = true;
        break;
      case 'm':
        module = optarg;
        break;
      case 'U':
        user = optarg;
        break;
      case 'P':
        password_file = optarg;
        break;
      case 'C':
        cacert = optarg;
        break;
      case 'j':
        out.json = true;
        break;
      case 'h':
        Usage(stdout);
        return kExitOk;
      case 'V':
        std::printf("kolv-webapi %s\n", KOLV_VERSION_TEXT);
        return kExitOk;
      default:
        Usage(stderr);
        return kExitUsage;
    }
  }
  LogSetup(LogSink::kStderr, "kolv-webapi", LOG_INFO);
  const int rest = argc - optind;
  if (url_given && !module.empty()) {
    std::fprintf(stderr, "kolv-webapi: --url and --module exclude each other\n");
    return kExitUsage;
  }
  if (!user.empty() && !module.empty()) {
    std::fprintf(stderr, "kolv-webapi: --user is for a host (--url), not --module\n");
    return kExitUsage;
  }
  if (user.empty() && !password_file.empty()) {
    std::fprintf(stderr, "kolv-webapi: --password-file goes with --user\n");
    return kExitUsage;
  }
  if (rest == 1 && std::strcmp(argv[optind], "list") == 0 && !module.empty())
    return ListModule(module);
  if ((rest != 4 && rest != 5) || std::strcmp(argv[optind], "call") != 0) {
    Usage(stderr);
    return kExitUsage;
  }
  Envelope env;
  env.api = argv[optind + 1];
  char* end = nullptr;
  errno = 0;
  const long version = std::strtol(argv[optind + 2], &end, 10);
  if (errno || !*argv[optind + 2] || *end || version < INT32_MIN || version > INT32_MAX) {
    std::fprintf(stderr, "kolv-webapi: VERSION must be an integer: %s\n", argv[optind + 2]);
    return kExitUsage;
  }
  env.version = static_cast<int32_t>(version);
  env.method = argv[optind + 3];
  if (rest == 5) {
    std::string message;
    if (!ParseStrictJson(argv[optind + 4], &env.params, &message) || !env.params.isObject()) {
      std::fprintf(stderr, "kolv-webapi: PARAMS-JSON must be a JSON object: %s\n",
                   argv[optind + 4]);
      return kExitUsage;
    }
  }
  out.api = env.api;
  out.method = env.method;
  if (env.params.isObject() && env.params.get("ifname", Json::Value()).isString())
    out.ifname = env.params.get("ifname", Json::Value()).asString();
  if (!module.empty()) return CallModule(module, env, out);

  Json::Value request(Json::objectValue);
  request["api"] = env.api;
  request["version"] = env.version;
  request["method"] = env.method;
  request["params"] = env.params;
  std::string password;
  if (!user.empty() && !ReadPassword(password_file, &password)) return kExitUsage;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rc = CallUrl(url, cacert, user, std::move(password), WriteJson(request), out);
  curl_global_cleanup();
  return rc;
}
