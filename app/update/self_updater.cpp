#include "app/update/self_updater.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "app/install/bundle.h"
#include "app/update/package.h"
#include "ov-core/minisign.h"
#include "ov-core/text.h"
#include "ov-core/url.h"

namespace orvane::update {
namespace {

namespace minisign = ov::core::minisign;

UpdateError error(UpdateError::Kind kind, std::string detail, std::error_code code = {}) {
  return UpdateError{kind, std::move(detail), code, std::nullopt};
}

UpdateError http_failure(ov::backend::HttpError e) {
  UpdateError out{UpdateError::Kind::Http, ov::backend::http_error_kind(e), {}, std::nullopt};
  out.http = std::move(e);
  return out;
}

bool success(uint16_t status) { return status >= 200 && status <= 299; }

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
  auto url = ov::core::parse_url(text);
  if (!url) return std::unexpected(error(UpdateError::Kind::Other, "not a URL"));
  if (url->scheme != "https") return std::unexpected(error(UpdateError::Kind::Other, "not an https address"));
  return url->href();
}

}  // namespace

std::expected<void, UpdateError> verify_package(std::string_view pubkey, const Release& release,
                                                std::string_view package) {
  auto key = minisign::parse_public_key_base64(pubkey);
  if (!key) return std::unexpected(error(UpdateError::Kind::Signature, "the verifying key is unreadable"));
  auto text = minisign::base64_decode(release.signature);
  if (!text) return std::unexpected(error(UpdateError::Kind::Signature, "the signature is not base64"));
  if (!ov::core::is_valid_utf8(*text)) return std::unexpected(error(UpdateError::Kind::Signature, "the signature is not text"));
  auto signature = minisign::parse_signature(*text);
  if (!signature) return std::unexpected(error(UpdateError::Kind::Signature, "the signature is malformed"));
  if (auto verified = minisign::verify(*key, *signature, package); !verified) {
    return std::unexpected(error(UpdateError::Kind::Signature, std::string(minisign::error_text(verified.error()))));
  }
  // Trustworthy only now: the trusted comment's signature held.
  const auto version = signed_version(signature->trusted_comment);
  if (!version) return std::unexpected(error(UpdateError::Kind::Signature, "the signature names no version"));
  if (*version != release.version_text) {
    return std::unexpected(error(UpdateError::Kind::Signature, fmt::format("signed for version {}", *version)));
  }
  return {};
}

ReleaseUpdater::ReleaseUpdater(std::shared_ptr<ov::backend::HttpClient> http, std::string ca_file,
                               uint64_t max_package_bytes)
    : http_(std::move(http)), ca_file_(std::move(ca_file)), max_package_bytes_(max_package_bytes) {}

std::expected<std::optional<Release>, UpdateError> ReleaseUpdater::check(const UpdaterSettings& settings) {
  auto url = https_url(settings.endpoint);
  if (!url) return std::unexpected(url.error());
  auto running = parse_version(settings.running_version);
  if (!running) return std::unexpected(error(UpdateError::Kind::Other, "the running version is not a version"));

  ov::backend::HttpRequest request;
  request.url = *url;
  request.ca_file = ca_file_;
  std::string body;
  bool too_large = false;
  request.body_sink = [&](const ov::backend::HttpResponse&, std::string_view chunk) -> std::expected<void, std::string> {
    if (body.size() + chunk.size() > kMaxFeedBytes) {
      too_large = true;
      return std::unexpected("the feed is too large");
    }
    body += chunk;
    return {};
  };
  auto response = http_->send(request);
  if (too_large) return std::unexpected(error(UpdateError::Kind::Other, "the feed is too large"));
  if (!response) return std::unexpected(http_failure(std::move(response.error())));
  // The release service's way of saying that the channel has no release.
  if (response->status == 204) return std::optional<Release>();
  if (!success(response->status)) {
    return std::unexpected(error(UpdateError::Kind::Status, fmt::format("the feed answered {}", response->status)));
  }
  auto release = parse_feed(body);
  if (!release) return std::unexpected(error(UpdateError::Kind::Other, release.error()));
  if (!offers(settings.rule, *running, release->version)) return std::optional<Release>();
  return std::optional<Release>(std::move(*release));
}

std::expected<std::string, UpdateError> ReleaseUpdater::download(const UpdaterSettings& settings,
                                                                 const Release& release,
                                                                 const ChunkCallback& on_chunk) {
  auto url = https_url(release.url);
  if (!url) return std::unexpected(url.error());
  ov::backend::HttpRequest request;
  request.url = *url;
  request.ca_file = ca_file_;
  request.headers = {{"Accept", "application/octet-stream"}};
  std::string package;
  bool too_large = false;
  bool refused = false;
  request.body_sink = [&](const ov::backend::HttpResponse& head, std::string_view chunk)
      -> std::expected<void, std::string> {
    // The body of a failure status is not the package.
    if (!success(head.status)) {
      refused = true;
      return std::unexpected("the package answered a failure status");
    }
    const auto total = content_length(head);
    if ((total && *total > max_package_bytes_) || package.size() + chunk.size() > max_package_bytes_) {
      too_large = true;
      return std::unexpected("the package is too large");
    }
    if (package.empty()) package.reserve(total ? *total : chunk.size());
    package += chunk;
    if (on_chunk) on_chunk(chunk.size(), total);
    return {};
  };
  auto response = http_->send(request);
  if (too_large) {
    return std::unexpected(error(UpdateError::Kind::TooLarge, "the package is larger than the limit"));
  }
  if (refused || (response && !success(response->status))) {
    const uint16_t status = response ? response->status : response.error().status.value_or(0);
    return std::unexpected(error(UpdateError::Kind::Status, fmt::format("the package answered {}", status)));
  }
  if (!response) return std::unexpected(http_failure(std::move(response.error())));
  if (auto verified = verify_package(settings.pubkey, release, package); !verified) {
    return std::unexpected(verified.error());
  }
  return package;
}

std::expected<void, UpdateError> ReleaseUpdater::install(const Release& release, std::string_view package,
                                                         const InstallTarget& target) {
  (void)release;
  const std::string name = target.bundle.filename().string();
  if (!bundle::valid_bundle_name(name) || !name.ends_with(".app")) {
    return std::unexpected(error(UpdateError::Kind::Other, "not running from an application bundle"));
  }
  auto installed = bundle::install_bundle(target.bundle, [&](const std::filesystem::path& staging)
                                                             -> std::expected<void, bundle::BundleError> {
    auto unpacked = unpack_package(package, staging);
    if (!unpacked) {
      const auto& e = unpacked.error();
      return std::unexpected(bundle::BundleError{bundle::BundleError::Step::Fill, e.code, e.text});
    }
    // A bundle that cannot be started again is no update.
    const auto executable = staging / "Contents" / "MacOS" / target.executable_name;
    struct stat st {};
    if (target.executable_name.empty() || ::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 0100) == 0) {
      return std::unexpected(bundle::BundleError{bundle::BundleError::Step::Fill, {},
                                                 "the package has no executable " + target.executable_name});
    }
    return {};
  });
  if (!installed) {
    const auto& e = installed.error();
    if (e.code) return std::unexpected(error(UpdateError::Kind::File, e.text, e.code));
    return std::unexpected(error(UpdateError::Kind::Other, e.text));
  }
  return {};
}

}  // namespace orvane::update
