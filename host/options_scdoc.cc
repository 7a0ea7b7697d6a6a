// SPDX-License-Identifier: Apache-2.0
// Prints the OPTIONS subsections of kolv-webapid(8) in scdoc, from the table of its
// options; the build puts them into the page (cmake/KolvDocs.cmake).
#include <cstdio>

#include "options.h"

int main() {
  kolvhost::PrintScdocOptions(stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
