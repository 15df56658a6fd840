#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "storage-drives/KeyedLock.hpp"
#include "storage-drives/ProgressReporter.hpp"
#include "storage/StorageProvider.hpp"

namespace vornhale::drives {

// One upload of a key as both drives run it: the key held in `uploads` throughout, the
// attempt run once more after a stale cached folder (`clearFolders` first), then a stale
// folder is ProviderError::unavailable with `lostFolderMessage` and a lost session
// "The upload session has expired.". Both attempts report to one reporter of the upload.
std::string runUpload(KeyedLock& uploads, const std::string& key, std::int64_t size, const UploadProgress& progress,
                      std::stop_token stop, const std::function<std::string(ProgressReporter&)>& attempt,
                      const std::function<void()>& clearFolders, const std::string& lostFolderMessage);

// An object's bytes as both drives find them: by its ref first, then by the id its key
// leads to now, which must not be the ref that was just found gone; notFound otherwise.
Bytes readByRefOrKey(const std::optional<std::string>& ref,
                     const std::function<std::optional<Bytes>(const std::string& id)>& fetch,
                     const std::function<std::optional<std::string>()>& idOfKey);

} // namespace vornhale::drives
