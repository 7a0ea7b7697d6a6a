// SPDX-License-Identifier: Apache-2.0
// The name generator of a parameterized test over a table of cases.
#ifndef KOLV_TESTS_SUPPORT_CASE_NAME_H_
#define KOLV_TESTS_SUPPORT_CASE_NAME_H_

#include <gtest/gtest.h>

#include <string>

namespace kolvtest {

// Names each instance by the case's name field:
//   INSTANTIATE_TEST_SUITE_P(Cases, FooTest, ::testing::ValuesIn(kCases), CaseName());
struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

}  // namespace kolvtest

#endif  // KOLV_TESTS_SUPPORT_CASE_NAME_H_
