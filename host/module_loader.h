// SPDX-License-Identifier: Apache-2.0
// Loads web API modules and finds the entry function of a call.
#ifndef KOLV_HOST_MODULE_LOADER_H_
#define KOLV_HOST_MODULE_LOADER_H_

#include <kolv_webapi.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace kolvhost {

// A table longer than this without its all-zero end row is refused.
constexpr int kMaxTableRows = 1024;

class ModuleSet {
 public:
  ModuleSet() = default;
  ModuleSet(const ModuleSet&) = delete;
  ModuleSet& operator=(const ModuleSet&) = delete;
  ~ModuleSet() = default;  // modules stay loaded: their leftovers may still run

  // Loads every `*.so` of folder `dir`, in name order. A module that cannot be loaded,
  // has no table, a malformed table or a row that another module already serves is
  // refused with a logged message naming it; the rest are served. Returns -1 with
  // `error` set when the folder cannot be read, else the number of modules loaded.
  int LoadDir(const std::string& dir, std::string* error);

  // Loads one module file. Returns 0, or -1 with `error` set (nothing is added).
  int LoadFile(const std::string& path, std::string* error);

  // Finds the entry function of (api, version, method). Returns 0 with `*func` set, or
  // the host error code kErrUnknownApi, kErrUnknownVersion or kErrUnknownMethod.
  int Find(const std::string& api, int32_t version, const std::string& method,
           APIEntryFunc* func) const;

  struct Row {
    std::string api;
    int32_t version;
    std::string method;
    std::string module;  // the file that serves it
  };
  // All served rows, ordered by (api, version, method).
  std::vector<Row> Rows() const;

 private:
  struct Entry {
    APIEntryFunc func;
    std::string module;
  };
  std::map<std::tuple<std::string, int32_t, std::string>, Entry> routes_;
  std::map<std::string, std::map<int32_t, int>> versions_;  // api -> version -> rows
};

}  // namespace kolvhost

#endif  // KOLV_HOST_MODULE_LOADER_H_
