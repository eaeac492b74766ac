/*
 * Implements ReleaseUpdater over an HttpClient. check validates the https endpoint and running
 * version, fetches the feed under a whole-exchange timeout and a size cap, and returns a release
 * only when the version rule offers it. download reads and checks the signature first, streams the
 * package into a nameless file in the download folder while enforcing the size limit and, for the
 * prehashed form, hashing as it goes, then verifies and checks the signed version. install unpacks
 * a StagedPackage into the staging tree bundle::install_bundle provides and demands a startable
 * executable; failures from HTTP, the file system, minisign and the bundle swap are all mapped to
 * UpdateError kinds.
 */
#include "app/update/self_updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/bundle/bundle.h"
#include "app/update/package.h"
#include "ov-core/minisign.h"
#include "ov-core/files.h"
#include "ov-core/text.h"
#include "ov-core/url.h"
#include "ov-core/uuid.h"

namespace orvane::update {
namespace {

namespace minisign = ov::core::minisign;

// No HttpError here; code stays empty for failures that do not come from the file system.
UpdateError error(UpdateError::Kind kind, std::string detail, std::error_code code = {}) {
  return UpdateError{kind, std::move(detail), code, std::nullopt};
}

UpdateError http_failure(ov::backend::HttpError e) {
  // The detail is the client's short error kind (the tests expect "timeout" and "tls"), and the
  // whole error is kept in http.
  UpdateError out{UpdateError::Kind::Http, ov::backend::http_error_kind(e), {}, std::nullopt};
  out.http = std::move(e);
  return out;
}

// Only 2xx is success; check handles 204 before calling this.
bool success(uint16_t status) { return status >= 200 && status <= 299; }

// Accepts only a plain run of ASCII digits: empty, signed, spaced or mixed values give none, e.g.
// "12a" gives none and "512" gives 512. At most 19 digits keeps n below 10^19, under uint64_t's
// limit of about 1.8×10^19, so n * 10 + digit cannot overflow.
std::optional<uint64_t> content_length(const ov::backend::HttpResponse& head) {
  auto value = head.header("content-length");
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

// An https endpoint, or the failure a check reports for anything else.
std::expected<std::string, UpdateError> https_url(std::string_view text) {
  // Only the scheme is checked; the request then uses the parsed URL's href rather than the text
  // as given.
  auto url = ov::core::parse_url(text);
  if (!url) return std::unexpected(error(UpdateError::Kind::Other, "not a URL"));
  if (url->scheme != "https") return std::unexpected(error(UpdateError::Kind::Other, "not an https address"));
  return url->href();
}

// The release's signature, read before anything is downloaded: a package
// that could never verify is not fetched at all.
struct Verifier {
  minisign::PublicKey key;
  minisign::Signature signature;
};

// Checks run in order: key, base64, UTF-8, parse, key id, so a signature made with another key
// fails before anything is downloaded.
std::expected<Verifier, UpdateError> read_signature(std::string_view pubkey, const Release& release) {
  auto key = minisign::parse_public_key_base64(pubkey);
  if (!key) return std::unexpected(error(UpdateError::Kind::Signature, "the verifying key is unreadable"));
  auto text = minisign::base64_decode(release.signature);
  if (!text) return std::unexpected(error(UpdateError::Kind::Signature, "the signature is not base64"));
  // Decoded bytes that are not valid UTF-8 are refused before parsing; the test case "not text"
  // exercises this.
  if (!ov::core::is_valid_utf8(*text)) return std::unexpected(error(UpdateError::Kind::Signature, "the signature is not text"));
  auto signature = minisign::parse_signature(*text);
  if (!signature) return std::unexpected(error(UpdateError::Kind::Signature, "the signature is malformed"));
  if (signature->key_id != key->key_id) {
    return std::unexpected(error(UpdateError::Kind::Signature, std::string(minisign::error_text(minisign::Error::KeyMismatch))));
  }
  return Verifier{*key, std::move(*signature)};
}

// The verification's outcome, and then the version the signature was made for.
std::expected<void, UpdateError> accept(std::expected<void, minisign::Error> verified, const Verifier& verifier,
                                        const Release& release) {
  // A failed verification carries minisign's own text for its error.
  if (!verified) return std::unexpected(error(UpdateError::Kind::Signature, std::string(minisign::error_text(verified.error()))));
  // Trustworthy only now: the trusted comment's signature held.
  const auto version = signed_version(verifier.signature.trusted_comment);
  if (!version) return std::unexpected(error(UpdateError::Kind::Signature, "the signature names no version"));
  // The version is compared as the feed's exact text, so a valid signature made for another
  // release does not pass for this one.
  if (*version != release.version_text) {
    return std::unexpected(error(UpdateError::Kind::Signature, fmt::format("signed for version {}", *version)));
  }
  return {};
}

// The legacy form signs the whole message: checked against the file mapped
// into memory, which the system can page out again, never a copy.
std::expected<void, minisign::Error> verify_file(const Verifier& verifier, int fd, uint64_t size) {
  // mmap refuses a length of zero, so an empty file is verified directly against an empty message.
  if (size == 0) return minisign::verify(verifier.key, verifier.signature, {});
  // A read-only private mapping: pages come from the file on demand rather than through a buffer
  // holding the whole package.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // A failed mapping becomes Error::Unavailable, which accept reports as a Signature error.
  if (mapped == MAP_FAILED) return std::unexpected(minisign::Error::Unavailable);
  auto verified = minisign::verify(verifier.key, verifier.signature,
                                   std::string_view(static_cast<const char*>(mapped), size));
  ::munmap(mapped, size);
  return verified;
}

// A private file in `dir` that has no name: made without one where the file
// system can, else named and removed at once.
std::expected<ov::core::UniqueFd, std::error_code> anonymous_file(const std::filesystem::path& dir) {
  // O_TMPFILE makes an unnamed file in dir where the file system supports it; where open fails,
  // named files are tried instead.
  ov::core::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // Up to 8 random names: O_EXCL makes a clash fail with EEXIST and try another, O_NOFOLLOW
  // refuses a link at the name, and any other error stops at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto path = dir / fmt::format(".update-{}.part", ov::core::new_uuid_v4().substr(0, 8));
    fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Unlinking right after the open leaves only the descriptor, so no name stays behind.
    if (fd) {
      ::unlink(path.c_str());
      return fd;
    }
    if (errno != EEXIST) break;
  }
  // The errno of the last failed open is reported, EEXIST when all eight names clashed.
  return std::unexpected(ov::core::last_error());
}

}  // namespace

ReleaseUpdater::ReleaseUpdater(std::shared_ptr<ov::backend::HttpClient> http, std::string ca_file,
                               std::filesystem::path download_dir, TransferLimits limits)
    : http_(std::move(http)),
      ca_file_(std::move(ca_file)),
      download_dir_(std::move(download_dir)),
      limits_(limits) {}

std::expected<std::optional<Release>, UpdateError> ReleaseUpdater::check(const UpdaterSettings& settings) {
  // The scheme is checked before any request, so an http endpoint is never contacted.
  auto url = https_url(settings.endpoint);
  if (!url) return std::unexpected(url.error());
  // A running version that does not parse also fails without a request.
  auto running = parse_version(settings.running_version);
  if (!running) return std::unexpected(error(UpdateError::Kind::Other, "the running version is not a version"));

  ov::backend::HttpRequest request;
  request.url = *url;
  request.ca_file = ca_file_;
  // A time limit of the updater's own, where a check would otherwise add
  // none: a server that stalls would hold this check, and with it every
  // later one (only one runs at a time), for the rest of the run.
  request.timeout = limits_.feed_timeout;
  std::string body;
  bool too_large = false;
  // Each chunk is appended unless it would take the body past kMaxFeedBytes; e.g. with 1,048,000
  // bytes held, a 1,000-byte chunk makes 1,049,000, above 1,048,576, and the transfer is aborted.
  request.body_sink = [&](const ov::backend::HttpResponse&, std::string_view chunk) -> std::expected<void, std::string> {
    if (body.size() + chunk.size() > kMaxFeedBytes) {
      too_large = true;
      return std::unexpected("the feed is too large");
    }
    body += chunk;
    return {};
  };
  auto response = http_->send(request);
  // Tested before the response because the abort surfaces as a client error; this gives the real
  // reason instead of Http.
  if (too_large) return std::unexpected(error(UpdateError::Kind::Other, "the feed is too large"));
  if (!response) return std::unexpected(http_failure(std::move(response.error())));
  // The release service's way of saying that the channel has no release.
  if (response->status == 204) return std::optional<Release>();
  if (!success(response->status)) {
    return std::unexpected(error(UpdateError::Kind::Status, fmt::format("the feed answered {}", response->status)));
  }
  auto release = parse_feed(body);
  if (!release) return std::unexpected(error(UpdateError::Kind::Other, release.error()));
  // A release the rule does not offer is no release, not an error.
  if (!offers(settings.rule, *running, release->version)) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

std::expected<StagedPackage, UpdateError> ReleaseUpdater::download(const UpdaterSettings& settings,
                                                                   const Release& release,
                                                                   const ChunkCallback& on_chunk) {
  auto url = https_url(release.url);
  if (!url) return std::unexpected(url.error());
  // The signature is read before the file is made or any byte is fetched.
  auto verifier = read_signature(settings.pubkey, release);
  if (!verifier) return std::unexpected(verifier.error());
  // The package goes to disk as it arrives, never whole into memory; the
  // prehashed form is hashed on the way.
  auto file = anonymous_file(download_dir_);
  if (!file) return std::unexpected(error(UpdateError::Kind::File, "could not make the download file", file.error()));
  std::optional<minisign::MessageHash> hash;
  // Only the prehashed form hashes as data arrives; the legacy form is verified over the stored
  // file afterwards.
  if (verifier->signature.algorithm == minisign::Algorithm::Prehashed) hash.emplace();

  ov::backend::HttpRequest request;
  request.url = *url;
  request.ca_file = ca_file_;
  request.headers = {{"Accept", "application/octet-stream"}};
  // Only a floor on speed, no total timeout, since a large package may take long.
  request.low_speed = limits_.download_low_speed;
  uint64_t received = 0;
  bool too_large = false;
  bool refused = false;
  std::error_code write_failure;
  request.body_sink = [&](const ov::backend::HttpResponse& head, std::string_view chunk)
      -> std::expected<void, std::string> {
    // The body of a failure status is not the package.
    if (!success(head.status)) {
      refused = true;
      return std::unexpected("the package answered a failure status");
    }
    // An announced Content-Length above the limit stops at the first chunk before any write;
    // without one, the running count refuses the chunk that would cross it. E.g. limit 100,000,
    // 99,000 received, a 2,000-byte chunk makes 101,000 and is refused, leaving 99,000 stored.
    const auto total = content_length(head);
    if ((total && *total > limits_.max_package_bytes) || received + chunk.size() > limits_.max_package_bytes) {
      too_large = true;
      return std::unexpected("the package is too large");
    }
    if (auto written = ov::core::write_all(file->get(), chunk); !written) {
      write_failure = written.error();
      return std::unexpected("the package could not be stored");
    }
    // The hash is updated only after the write succeeded, so it covers exactly the bytes in the
    // file.
    if (hash) hash->update(chunk);
    received += chunk.size();
    if (on_chunk) on_chunk(chunk.size(), total);
    return {};
  };
  auto response = http_->send(request);
  // The sink's own reasons are checked first, since each ended the transfer with a client error
  // that would otherwise be reported as Http.
  if (too_large) {
    return std::unexpected(error(UpdateError::Kind::TooLarge, "the package is larger than the limit"));
  }
  if (write_failure) return std::unexpected(error(UpdateError::Kind::File, "could not store the package", write_failure));
  if (refused || (response && !success(response->status))) {
    // The status comes from the response, else from the client error's status when the sink
    // refused, and 0 when neither has one.
    const uint16_t status = response ? response->status : response.error().status.value_or(0);
    return std::unexpected(error(UpdateError::Kind::Status, fmt::format("the package answered {}", status)));
  }
  if (!response) return std::unexpected(http_failure(std::move(response.error())));
  // received is the count of bytes written, so the legacy form maps exactly the stored file.
  auto verified = hash ? minisign::verify_hash(verifier->key, verifier->signature, hash->finish())
                       : verify_file(*verifier, file->get(), received);
  // accept turns a failed verification, a missing signed version or a different one into Signature
  // errors.
  if (auto accepted = accept(verified, *verifier, release); !accepted) return std::unexpected(accepted.error());
  return StagedPackage{std::move(*file), received};
}

std::expected<void, UpdateError> ReleaseUpdater::install(const Release& release, const StagedPackage& package,
                                                         const InstallTarget& target) {
  (void)release;
  const std::string name = target.bundle.filename().string();
  // The target folder's name must pass valid_bundle_name and end in ".app"; e.g. a folder named
  // "bin" fails here with Other.
  if (!bundle::valid_bundle_name(name) || !name.ends_with(".app")) {
    return std::unexpected(error(UpdateError::Kind::Other, "not running from an application bundle"));
  }
  // The callback fills the staging tree that install_bundle hands it; each error it returns is
  // tagged Step::Fill.
  auto installed = bundle::install_bundle(target.bundle, [&](ov::core::TreeWriter& staging)
                                                             -> std::expected<void, bundle::BundleError> {
    auto unpacked = unpack_package(package.file.get(), staging);
    if (!unpacked) {
      const auto& e = unpacked.error();
      return std::unexpected(bundle::BundleError{bundle::BundleError::Step::Fill, e.code, e.text});
    }
    // A bundle that cannot be started again is no update.
    const auto executable = staging.root() / "Contents" / "MacOS" / target.executable_name;
    struct stat st {};
    // The executable must be a regular file itself (lstat, so a link does not count) with the
    // owner-execute bit 0100; an empty name is refused, since the path would then name the MacOS
    // folder.
    if (target.executable_name.empty() || ::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 0100) == 0) {
      return std::unexpected(bundle::BundleError{bundle::BundleError::Step::Fill, {},
                                                 "the package has no executable " + target.executable_name});
    }
    return {};
  });
  if (!installed) {
    const auto& e = installed.error();
    // Errors that carry a code become File; an unpack refusal or a missing executable without one
    // becomes Other.
    if (e.code) return std::unexpected(error(UpdateError::Kind::File, e.text, e.code));
    return std::unexpected(error(UpdateError::Kind::Other, e.text));
  }
  return {};
}

}  // namespace orvane::update
