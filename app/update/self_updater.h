#pragma once
// The self-updater: reads a release feed, downloads and verifies a package,
// installs it in place of the running bundle. ReleaseUpdater is the real one
// (libcurl, minisign over libsodium, the bundle swap); tests may stand in
// their own. Formats: app/update/feed.h.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "app/update/feed.h"
#include "app/update/semver.h"
#include "ov-backend/http.h"
#include "ov-core/file_tree.h"

namespace orvane::update {

// Packages above this are refused before or while they download.
inline constexpr uint64_t kMaxPackageBytes = uint64_t{512} << 20;
// A feed document above this is no feed.
inline constexpr uint64_t kMaxFeedBytes = uint64_t{1} << 20;

struct UpdateError {
  enum class Kind {
    Signature,       // not base64 or text, does not verify, another key, another version
    Status,          // the package answered outside 200..299
    Authentication,  // installing needed an authorisation that was refused
    File,            // a file-system operation failed
    Http,            // the HTTP client failed
    TooLarge,        // the package is larger than the limit (kMaxPackageBytes)
    Other,           // no release document, a feed that is not https, ...
  };
  Kind kind = Kind::Other;
  // What exactly happened, for tests and debugging; never shown as is.
  std::string detail;
  std::error_code code;                     // File
  std::optional<ov::backend::HttpError> http;  // Http
};

// One check's configuration.
struct UpdaterSettings {
  // The minisign public key: base64 of its file (152 characters).
  std::string pubkey;
  // The feed address; exactly one.
  std::string endpoint;
  // Which release versions to offer, against the running one.
  VersionRule rule = VersionRule::Newer;
  std::string running_version;
};

// Where a package is installed: the running bundle, and the executable in
// "Contents/MacOS" that a new bundle must have to be started again.
struct InstallTarget {
  std::filesystem::path bundle;
  std::string executable_name;
};

// Each piece's length and the total from "Content-Length", when sent.
using ChunkCallback = std::function<void(uint64_t length, std::optional<uint64_t> total)>;

// A downloaded and verified package: a private file in the data folder that
// has no name (removed as soon as it was made, so that neither a crash nor a
// quit leaves it behind), read through its descriptor.
struct StagedPackage {
  ov::core::UniqueFd file;
  uint64_t size = 0;
};

// How long the release service may take. The feed is small: its whole
// exchange has a time limit. A package may be large and the line slow, so a
// download has no total limit, only a floor on its speed.
struct TransferLimits {
  std::chrono::milliseconds feed_timeout{30'000};
  ov::backend::HttpRequest::LowSpeedLimit download_low_speed{1024, std::chrono::seconds(60)};
  uint64_t max_package_bytes = kMaxPackageBytes;
};

class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  // Fetches the feed; none when it offers nothing the rule accepts. An
  // endpoint other than https fails without a request.
  virtual std::expected<std::optional<Release>, UpdateError> check(const UpdaterSettings& settings) = 0;
  // Downloads the package ("Accept: application/octet-stream") into a
  // private file and verifies all of it against the release's signature.
  virtual std::expected<StagedPackage, UpdateError> download(const UpdaterSettings& settings, const Release& release,
                                                             const ChunkCallback& on_chunk) = 0;
  // Installs a verified package in place of the target bundle.
  virtual std::expected<void, UpdateError> install(const Release& release, const StagedPackage& package,
                                                   const InstallTarget& target) = 0;
};

class ReleaseUpdater final : public SelfUpdater {
 public:
  // `ca_file`: certificates to trust for the feed and packages instead of the
  // system's; empty for the system's. `download_dir`: the private folder that
  // holds packages while they download and wait (the data folder).
  ReleaseUpdater(std::shared_ptr<ov::backend::HttpClient> http, std::string ca_file,
                 std::filesystem::path download_dir, TransferLimits limits = {});

  std::expected<std::optional<Release>, UpdateError> check(const UpdaterSettings& settings) override;
  std::expected<StagedPackage, UpdateError> download(const UpdaterSettings& settings, const Release& release,
                                                     const ChunkCallback& on_chunk) override;
  std::expected<void, UpdateError> install(const Release& release, const StagedPackage& package,
                                           const InstallTarget& target) override;

 private:
  std::shared_ptr<ov::backend::HttpClient> http_;
  std::string ca_file_;
  std::filesystem::path download_dir_;
  TransferLimits limits_;
};

}  // namespace orvane::update
