#pragma once
// What the preference downloads and uploads share (app/account/sync/prefs_sync.h).

#include <atomic>
#include <cstdint>
#include <mutex>

namespace orvane {

// One preference download or upload at a time; the newest scheduled upload is
// the only one that runs.
struct PrefsSyncState {
  // Held by a download or an upload for its whole run.
  std::mutex prefs_upload_lock;
  // Raised by each scheduled upload; an upload runs only while it is the latest.
  std::atomic<uint64_t> prefs_upload_generation{0};
  // Set by the first failed upload of a run, so only that one is logged.
  std::atomic<bool> prefs_upload_failure_logged{false};
};

}  // namespace orvane
