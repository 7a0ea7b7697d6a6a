// SPDX-License-Identifier: Apache-2.0
#include "durable_file.h"

#include <cstring>

#include "log.h"

namespace kolvhost {

int WriteHostFile(const std::string& path, std::string_view text, kolvsys::ReplaceOptions options) {
  int dir_sync = 0;
  options.dir_sync_error = &dir_sync;
  const int rc = kolvsys::ReplaceFileAtomic(path, text, options);
  if (rc == 0 && dir_sync != 0)
    Log(LOG_WARNING,
        "%s is written, but its folder could not be synced (%s); the change may not survive a "
        "power cut",
        path.c_str(), std::strerror(-dir_sync));
  return rc;
}

}  // namespace kolvhost
