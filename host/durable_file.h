// SPDX-License-Identifier: Apache-2.0
// The host's files that are replaced whole (accounts, device secret, TLS key and
// certificate), through the system library's one atomic writer.
#ifndef KOLV_HOST_DURABLE_FILE_H_
#define KOLV_HOST_DURABLE_FILE_H_

#include <string>
#include <string_view>

#include "atomic_file.h"

namespace kolvhost {

// Replaces `path` with `text` through kolvsys::ReplaceFileAtomic with `options` (its
// `dir_sync_error` is this call's; `failed_step` is set when given): `path` is the old
// file or the new one whole, nothing is left beside it. 0, or -errno with nothing
// changed. Once renamed the file is what every reader sees, so a folder that could not
// be synced then is 0 and a LOG_WARNING in words that the change may not survive a
// power cut.
int WriteHostFile(const std::string& path, std::string_view text, kolvsys::ReplaceOptions options);

}  // namespace kolvhost

#endif  // KOLV_HOST_DURABLE_FILE_H_
