#pragma once
// The dev service's release service: the two release feeds and their
// packages over HTTPS on 127.0.0.1, for tests and local runs of the
// self-update (formats: app/update/feed.h).
//
// Its certificate is made at every start for 127.0.0.1 and localhost and
// issued by the development certificate authority in `ca_dir` (ca.pem and
// ca.key, made once by the build), which clients trust through ca.pem. What
// it publishes is signed with the development update key, whose public half
// is the key a default build of the application verifies updates with.
//
//   GET /releases/orvane-latest.json         stable feed; 204 when nothing is published
//   GET /releases/orvane-beta.json           beta feed
//   GET /releases/<channel>/<file>           the published package

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov-core/minisign.h"

namespace ov::dev_service {

// The defaults a local build uses.
std::uint16_t default_release_port();
std::string default_ca_dir();
// Key id and Ed25519 seed, 80 hex digits.
std::string default_update_secret_key();

// Reads the 80-hex-digit form of a signing key.
std::expected<ov::core::minisign::SecretKey, std::string> parse_update_secret_key(std::string_view hex);

struct ReleaseOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string ca_dir = default_ca_dir();
  std::string signing_key = default_update_secret_key();
  // How long a stalled answer waits at most before it drops the connection,
  // so that a client that never gives up cannot hold a thread for ever.
  std::chrono::milliseconds stall_limit = std::chrono::minutes(5);
};

enum class ReleaseChannel { Stable, Beta };

// One release of a channel. Besides the release itself, the ways a test
// makes it go wrong.
struct PublishedRelease {
  ReleaseChannel channel = ReleaseChannel::Stable;
  std::string version;
  std::string notes;
  std::string package;
  ov::core::minisign::Algorithm algorithm = ov::core::minisign::Algorithm::Prehashed;
  // The version the signature's trusted comment names instead of `version`,
  // or no version field at all.
  std::optional<std::string> signed_version_override;
  bool omit_signed_version = false;
  // Signed with a key of the same id that is not the release key.
  bool sign_with_other_key = false;
  // Signs these bytes instead of the package.
  std::optional<std::string> signed_bytes;
  // The feed's signature member as given.
  std::optional<std::string> signature_override;
  // The package request answers this status with an empty body instead.
  int package_status = 200;
  // Sent chunked, without Content-Length.
  bool omit_content_length = false;
  // The feed's package address as given.
  std::optional<std::string> url_override;
  // The feed, or the package, sends this many bytes of its body (announcing
  // the whole length) and then nothing until the client gives up or the
  // service stops: a stalled server.
  std::optional<size_t> feed_stalls_after;
  std::optional<size_t> package_stalls_after;
  // When not zero, the package answer is this many made-up bytes, chunked
  // without a length and never held whole: a huge stream.
  uint64_t generated_package_bytes = 0;
};

class ReleaseService {
 public:
  explicit ReleaseService(ReleaseOptions options = {});
  ~ReleaseService();
  ReleaseService(const ReleaseService&) = delete;
  ReleaseService& operator=(const ReleaseService&) = delete;

  std::expected<void, std::string> start();
  void stop();
  std::uint16_t port() const;
  // "https://127.0.0.1:<port>/releases"
  std::string base_url() const;
  // The certificate that clients trust.
  std::string ca_file() const;
  // The public half of the signing key: base64 of its minisign file.
  std::string public_key() const;

  void publish(PublishedRelease release);
  void withdraw(ReleaseChannel channel);
  // Paths requested so far, and the "Accept" header each came with.
  struct Request {
    std::string path;
    std::string accept;
  };
  std::vector<Request> requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::dev_service
