// SPDX-License-Identifier: Apache-2.0
// Modules whose tables the host must refuse; BAD_KIND selects which one is built.
#include <kolv_webapi.h>

namespace {

[[maybe_unused]] void Entry(KOLV::APIRequest*, KOLV::APIResponse* resp) {
  resp->SetSuccess(Json::Value("bad"));
}

#if BAD_KIND == 1  // no end row within the bound
struct Rows {
  APITableEntry rows[1100];
  Rows() {
    for (auto& r : rows) r = APITableEntry{"Test.NoEnd", 1, "m", Entry};
  }
} g_rows;
const APITableEntry* Table() { return g_rows.rows; }
#elif BAD_KIND == 2  // a row without a method name
const APITableEntry kRows[] = {{"Test.NullName", 1, "ok", Entry},
                               {"Test.NullName", 1, nullptr, Entry},
                               {nullptr, 0, nullptr, nullptr}};
const APITableEntry* Table() { return kRows; }
#elif BAD_KIND == 3  // a row without an entry function
const APITableEntry kRows[] = {{"Test.NullFunc", 1, "m", nullptr}, {nullptr, 0, nullptr, nullptr}};
const APITableEntry* Table() { return kRows; }
#elif BAD_KIND == 4  // a row that the test module serves already
const APITableEntry kRows[] = {
    {"Test.Other", 1, "m", Entry}, {"Test.Host", 1, "echo", Entry}, {nullptr, 0, nullptr, nullptr}};
const APITableEntry* Table() { return kRows; }
#elif BAD_KIND == 5  // no table at all
const APITableEntry* Table() { return nullptr; }
#endif

}  // namespace

#if BAD_KIND == 6  // no GetAPITable symbol
extern "C" __attribute__((visibility("default"))) int SomethingElse() { return 0; }
#else
extern "C" __attribute__((visibility("default"))) const APITableEntry* GetAPITable() {
  return Table();
}
#endif
