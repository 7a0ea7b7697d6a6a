// SPDX-License-Identifier: Apache-2.0
// Interface between the web API host and the modules it loads.
//
// The host implements APIRequest and APIResponse; a module only calls through
// them, so a module has no link dependency on the host.
#ifndef KOLV_PLATFORM_KOLV_WEBAPI_H_
#define KOLV_PLATFORM_KOLV_WEBAPI_H_

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace KOLV {

// The parameters of one call, as JSON values.
class APIRequest {
 public:
  virtual ~APIRequest() = default;

  // True when the call carries a parameter of this name.
  virtual bool HasParam(const std::string& name) const = 0;

  // The named parameter's value, or `defaultValue` when the call lacks it.
  virtual Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const = 0;
};

// The answer of one call. Both setters copy their payload.
class APIResponse {
 public:
  virtual ~APIResponse() = default;

  // The call succeeded with this payload.
  virtual void SetSuccess(const Json::Value& data) = 0;

  // The call failed with this code and payload; the host sends the first report.
  virtual void SetError(int code, const Json::Value& detail) = 0;

  // Registers `func`, which the host calls once with `arg` after the answer has been
  // sent (or its sending failed); the response stays valid until `func` has returned.
  virtual void SetCallbackFunc(void (*func)(void*), void* arg) = 0;
};

}  // namespace KOLV

// Error codes that modules report.
enum : int {
  KOLV_ERR_OPERATION_FAILED = 4300,  // an operation failed; null payload
  KOLV_ERR_BAD_PARAM = 4302,         // a parameter missing or of the wrong type
};

// Serves one call of a method; the outcome goes into the response only.
typedef void (*APIEntryFunc)(KOLV::APIRequest*, KOLV::APIResponse*);

// One row of a module's API table; a row of all zeroes ends the table.
struct APITableEntry {
  const char* apiName;
  int32_t version;
  const char* methodName;
  APIEntryFunc entryFunc;
};

static_assert(offsetof(APITableEntry, apiName) == 0, "APITableEntry layout");
static_assert(offsetof(APITableEntry, version) == sizeof(void*), "APITableEntry layout");
static_assert(offsetof(APITableEntry, methodName) == 2 * sizeof(void*), "APITableEntry layout");
static_assert(offsetof(APITableEntry, entryFunc) == 3 * sizeof(void*), "APITableEntry layout");
static_assert(sizeof(APITableEntry) == 4 * sizeof(void*), "APITableEntry layout");

// The name under which a host looks up a module's table, and its type.
#define KOLV_API_TABLE_SYMBOL "GetAPITable"
typedef const APITableEntry* (*GetAPITableFunc)(void);

#endif  // KOLV_PLATFORM_KOLV_WEBAPI_H_
