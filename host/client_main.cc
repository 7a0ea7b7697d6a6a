// kolv-webapi: calls a web API method on a running host, or in-process on a module.
#include <curl/curl.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <json/writer.h>

#include "dispatch.h"
#include "envelope.h"
#include "log.h"
#include "module_loader.h"

namespace {

using namespace kolvhost;

// Exit codes.
constexpr int kExitOk = 0;          // the call succeeded
constexpr int kExitErrorAnswer = 1; // the answer was an error
constexpr int kExitUsage = 2;       // bad command line
constexpr int kExitFailure = 3;     // no answer: host unreachable, module not loadable

void Usage(FILE* out) {
  std::fputs(
      "Usage: kolv-webapi [--url URL] call API VERSION METHOD [PARAMS-JSON]\n"
      "       kolv-webapi --module PATH call API VERSION METHOD [PARAMS-JSON]\n"
      "       kolv-webapi --module PATH list\n"
      "Calls one web API method and prints the answer as JSON.\n"
      "\n"
      "  --url URL      the host (default http://127.0.0.1:8080); a URL without a path\n"
      "                 posts to /webapi/entry\n"
      "  --module PATH  load this module and make the call in-process; a callback it\n"
      "                 registers runs after the answer is printed (REMOTE_ADDR is\n"
      "                 taken from the environment)\n"
      "  --help         show this help\n"
      "\n"
      "Exit status: 0 success, 1 error answer, 2 usage, 3 no answer.\n",
      out);
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Prints an answer body; returns the exit code it stands for.
int PrintAnswer(const std::string& body) {
  Json::Value answer;
  std::string message;
  if (!ParseStrictJson(body, &answer, &message) || !answer.isObject()) {
    std::fprintf(stderr, "kolv-webapi: the answer is not a JSON object: %s\n", body.c_str());
    return kExitFailure;
  }
  Json::StreamWriterBuilder w;
  w["indentation"] = "  ";
  w["emitUTF8"] = true;
  std::cout << Json::writeString(w, answer) << std::endl;
  return answer["success"].isBool() && answer["success"].asBool() ? kExitOk : kExitErrorAnswer;
}

int CallUrl(std::string url, const std::string& body) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos || url.find('/', scheme + 3) == std::string::npos ||
      url.compare(url.find('/', scheme + 3), std::string::npos, "/") == 0) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/webapi/entry";
  }
  CURL* curl = curl_easy_init();
  if (!curl) return kExitFailure;
  std::string response;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "kolv-webapi: %s: %s\n", url.c_str(), curl_easy_strerror(rc));
    return kExitFailure;
  }
  return PrintAnswer(response);
}

int CallModule(const std::string& path, const Envelope& env) {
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
  const int rc = PrintAnswer(answer.body);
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
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::string url = "http://127.0.0.1:8080", module;
  bool url_given = false;
  int c;
  while ((c = getopt_long(argc, argv, "+", kOptions, nullptr)) != -1) {
    switch (c) {
      case 'u': url = optarg; url_given = true; break;
      case 'm': module = optarg; break;
      case 'h': Usage(stdout); return kExitOk;
      default: Usage(stderr); return kExitUsage;
    }
  }
  LogSetup(LogSink::kStderr, "kolv-webapi", LOG_INFO);
  const int rest = argc - optind;
  if (url_given && !module.empty()) {
    std::fprintf(stderr, "kolv-webapi: --url and --module exclude each other\n");
    return kExitUsage;
  }
  if (rest == 1 && std::strcmp(argv[optind], "list") == 0 && !module.empty()) return ListModule(module);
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
      std::fprintf(stderr, "kolv-webapi: PARAMS-JSON must be a JSON object: %s\n", argv[optind + 4]);
      return kExitUsage;
    }
  }
  if (!module.empty()) return CallModule(module, env);

  Json::Value request(Json::objectValue);
  request["api"] = env.api;
  request["version"] = env.version;
  request["method"] = env.method;
  request["params"] = env.params;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int rc = CallUrl(url, WriteJson(request));
  curl_global_cleanup();
  return rc;
}
