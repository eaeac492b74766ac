#pragma once
// The self-updater: reads a release feed, downloads and verifies a package,
// installs it in place of the running bundle. ReleaseUpdater is the real one
// (libcurl, minisign over libsodium, the bundle swap); tests may stand in
// their own. Formats: app/update/feed.h.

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

class SelfUpdater {
 public:
  virtual ~SelfUpdater() = default;
  // Fetches the feed; none when it offers nothing the rule accepts. An
  // endpoint other than https fails without a request.
  virtual std::expected<std::optional<Release>, UpdateError> check(const UpdaterSettings& settings) = 0;
  // Downloads the package ("Accept: application/octet-stream") and verifies
  // all of it against the release's signature; the verified bytes.
  virtual std::expected<std::string, UpdateError> download(const UpdaterSettings& settings, const Release& release,
                                                           const ChunkCallback& on_chunk) = 0;
  // Installs verified package bytes in place of the target bundle.
  virtual std::expected<void, UpdateError> install(const Release& release, std::string_view package,
                                                   const InstallTarget& target) = 0;
};

// Checks `package` against the release's signature (base64 of a minisign
// signature file) with the public key `pubkey`, and that the signature's
// trusted comment names the release's version.
std::expected<void, UpdateError> verify_package(std::string_view pubkey, const Release& release,
                                                std::string_view package);

class ReleaseUpdater final : public SelfUpdater {
 public:
  // `ca_file`: certificates to trust for the feed and packages instead of the
  // system's; empty for the system's.
  ReleaseUpdater(std::shared_ptr<ov::backend::HttpClient> http, std::string ca_file,
                 uint64_t max_package_bytes = kMaxPackageBytes);

  std::expected<std::optional<Release>, UpdateError> check(const UpdaterSettings& settings) override;
  std::expected<std::string, UpdateError> download(const UpdaterSettings& settings, const Release& release,
                                                   const ChunkCallback& on_chunk) override;
  std::expected<void, UpdateError> install(const Release& release, std::string_view package,
                                           const InstallTarget& target) override;

 private:
  std::shared_ptr<ov::backend::HttpClient> http_;
  std::string ca_file_;
  uint64_t max_package_bytes_;
};

}  // namespace orvane::update
