// SPDX-License-Identifier: Apache-2.0
#include "module_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "envelope.h"
#include "log.h"

namespace kolvhost {
namespace {

constexpr size_t kMaxNameLength = 256;

bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() > suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ValidName(const char* name) {
  if (!name) return false;
  const size_t n = strnlen(name, kMaxNameLength + 1);
  return n > 0 && n <= kMaxNameLength;
}

}  // namespace

int ModuleSet::LoadDir(const std::string& dir, std::string* error) {
  DIR* d = opendir(dir.c_str());
  if (!d) {
    *error = "cannot read module folder " + dir + ": " + std::strerror(errno);
    return -1;
  }
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (EndsWith(name, ".so")) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  int loaded = 0;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string why;
    if (LoadFile(path, &why) == 0) {
      ++loaded;
    } else {
      Log(LOG_ERR, "module %s refused: %s", path.c_str(), why.c_str());
    }
  }
  return loaded;
}

int ModuleSet::LoadFile(const std::string& path, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    *error = std::string("cannot load: ") + (why ? why : "unknown error");
    return -1;
  }
  auto refuse = [&](const std::string& why) {
    *error = why;
    dlclose(handle);
    return -1;
  };
  dlerror();
  auto get_table = reinterpret_cast<GetAPITableFunc>(dlsym(handle, KOLV_API_TABLE_SYMBOL));
  if (!get_table) return refuse("no " KOLV_API_TABLE_SYMBOL " symbol");
  const APITableEntry* table = get_table();
  if (!table) return refuse(KOLV_API_TABLE_SYMBOL " returned no table");

  std::vector<const APITableEntry*> rows;
  int i = 0;
  for (;; ++i) {
    if (i == kMaxTableRows)
      return refuse("table has no all-zero end row within " + std::to_string(kMaxTableRows) +
                    " rows");
    const APITableEntry& r = table[i];
    if (!r.apiName && r.version == 0 && !r.methodName && !r.entryFunc) break;
    const std::string where = "table row " + std::to_string(i + 1);
    if (!ValidName(r.apiName)) return refuse(where + ": API name missing, empty or too long");
    if (!ValidName(r.methodName)) return refuse(where + ": method name missing, empty or too long");
    if (!r.entryFunc) return refuse(where + ": entry function missing");
    rows.push_back(&r);
  }
  if (rows.empty()) return refuse("table has no rows");
  for (size_t a = 0; a < rows.size(); ++a) {
    const auto key = std::make_tuple(std::string(rows[a]->apiName), rows[a]->version,
                                     std::string(rows[a]->methodName));
    const std::string name =
        std::get<0>(key) + " v" + std::to_string(std::get<1>(key)) + " " + std::get<2>(key);
    auto it = routes_.find(key);
    if (it != routes_.end()) return refuse(name + " is already served by " + it->second.module);
    for (size_t b = 0; b < a; ++b)
      if (std::strcmp(rows[a]->apiName, rows[b]->apiName) == 0 &&
          rows[a]->version == rows[b]->version &&
          std::strcmp(rows[a]->methodName, rows[b]->methodName) == 0)
        return refuse(name + " appears twice in its table");
  }
  for (const APITableEntry* r : rows) {
    routes_[std::make_tuple(std::string(r->apiName), r->version, std::string(r->methodName))] =
        Entry{r->entryFunc, path};
    versions_[r->apiName][r->version]++;
  }
  Log(LOG_INFO, "module %s: %zu methods", path.c_str(), rows.size());
  return 0;
}

int ModuleSet::Find(const std::string& api, int32_t version, const std::string& method,
                    APIEntryFunc* func) const {
  auto a = versions_.find(api);
  if (a == versions_.end()) return kErrUnknownApi;
  if (!a->second.count(version)) return kErrUnknownVersion;
  auto it = routes_.find(std::make_tuple(api, version, method));
  if (it == routes_.end()) return kErrUnknownMethod;
  *func = it->second.func;
  return 0;
}

std::vector<ModuleSet::Row> ModuleSet::Rows() const {
  std::vector<Row> out;
  for (const auto& [key, entry] : routes_)
    out.push_back(Row{std::get<0>(key), std::get<1>(key), std::get<2>(key), entry.module});
  return out;
}

}  // namespace kolvhost
