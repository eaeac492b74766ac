#include "tools/dev-service/releases.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "ov-core/json.h"
#include "tools/dev-service/codec.h"
#include "tools/dev-service/listen.h"

#ifndef OV_DEV_SERVICE_DEFAULT_RELEASE_PORT
// Build-time defaults; each can be overridden by defining the macro before this point.
#define OV_DEV_SERVICE_DEFAULT_RELEASE_PORT 8788
#endif
#ifndef OV_DEV_SERVICE_DEFAULT_CA_DIR
#define OV_DEV_SERVICE_DEFAULT_CA_DIR ""
#endif
#ifndef OV_DEV_SERVICE_DEFAULT_UPDATE_SECRET_KEY
#define OV_DEV_SERVICE_DEFAULT_UPDATE_SECRET_KEY ""
#endif

namespace ov::dev_service {

namespace minisign = ov::core::minisign;

std::uint16_t default_release_port() { return OV_DEV_SERVICE_DEFAULT_RELEASE_PORT; }
std::string default_ca_dir() { return OV_DEV_SERVICE_DEFAULT_CA_DIR; }
std::string default_update_secret_key() { return OV_DEV_SERVICE_DEFAULT_UPDATE_SECRET_KEY; }

// Each pair of digits becomes one byte, in either letter case; for example "0a" gives (0 << 4) |
// 10 = 10. Of the 40 bytes, the first 8 are the key id and the remaining 32 are the seed.
std::expected<minisign::SecretKey, std::string> parse_update_secret_key(std::string_view hex) {
  if (hex.size() != 80) return std::unexpected("a signing key is 80 hex digits");
  std::array<uint8_t, 40> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned value = 0;
    for (char c : hex.substr(i * 2, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9') value |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f') value |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= unsigned(c - 'A' + 10);
      else return std::unexpected("a signing key is 80 hex digits");
    }
    bytes[i] = static_cast<uint8_t>(value);
  }
  minisign::KeyId id{};
  std::array<uint8_t, 32> seed{};
  std::copy(bytes.begin(), bytes.begin() + 8, id.begin());
  std::copy(bytes.begin() + 8, bytes.end(), seed.begin());
  auto key = minisign::secret_key_from_seed(id, seed);
  if (!key) return std::unexpected(std::string(minisign::error_text(key.error())));
  return *key;
}

namespace {

// Stable maps to "latest", the word used in package URLs and matched by the package route.
std::string_view channel_word(ReleaseChannel channel) { return channel == ReleaseChannel::Stable ? "latest" : "beta"; }

// Frees the CA certificate and key on every return path of issue_certificate. The issued
// certificate and key are returned raw, so the caller frees them.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p) Free(p);
  }
};

// A server certificate for the loopback names, issued by the authority.
std::expected<std::pair<X509*, EVP_PKEY*>, std::string> issue_certificate(const std::string& ca_dir) {
  Owned<X509, X509_free> ca;
  Owned<EVP_PKEY, EVP_PKEY_free> ca_key;
  if (FILE* f = std::fopen((ca_dir + "/ca.pem").c_str(), "r")) {
    ca.p = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  if (FILE* f = std::fopen((ca_dir + "/ca.key").c_str(), "r")) {
    ca_key.p = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
  }
  // A missing file and an unparsable one give the same error.
  if (!ca.p || !ca_key.p) return std::unexpected("the development certificate authority is unreadable in " + ca_dir);

  // A fresh P-256 key is made on every start.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) {
    EVP_PKEY_free(key);
    X509_free(cert);
    return std::unexpected("could not make a key");
  }
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof(serial));
  X509_set_version(cert, 2);
  // Shifting the random value right by one clears its top bit, so the serial stays below 2^63.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial >> 1);
  // Valid from one hour before now until seven days after, so a clock slightly behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(ca.p));
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, ca.p, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {
      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_key_usage, "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
  };
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  }
  if (X509_sign(cert, ca_key.p, EVP_sha256()) == 0) {
    EVP_PKEY_free(key);
    X509_free(cert);
    return std::unexpected("could not sign the certificate");
  }
  return std::pair{cert, key};
}

}  // namespace

// The mutex guards releases, log and stopping. The other fields are set by start and cleared by
// stop.
struct ReleaseService::Impl {
  explicit Impl(ReleaseOptions o) : options(std::move(o)) {}

  ReleaseOptions options;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::uint16_t bound_port = 0;
  std::optional<minisign::SecretKey> key;

  mutable std::mutex mutex;
  std::map<ReleaseChannel, PublishedRelease> releases;
  std::vector<Request> log;
  // Stalled answers wait on this until the service stops.
  std::condition_variable stalls;
  bool stopping = false;

  // Answers `body` whole in its announced length, but sends only its first
  // `sent` bytes and then nothing: the client's limits must end it.
  void stall(httplib::Response& res, std::string body, size_t sent, const char* type) {
    // Shared ownership keeps the bytes alive inside the provider, which runs after this method
    // returns.
    auto bytes = std::make_shared<const std::string>(std::move(body));
    sent = std::min(sent, bytes->size());
    res.set_content_provider(bytes->size(), type,
                             [this, bytes, sent](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset < sent) return sink.write(bytes->data() + offset, sent - offset);
                               std::unique_lock lock(mutex);
                               // This waits on the service mutex, so stop's flag change, made
                               // under that mutex, plus its notify ends every wait at once.
                               stalls.wait_for(lock, options.stall_limit, [this] { return stopping; });
                               return false;
                             });
  }

  std::string package_name(const PublishedRelease& r) const { return "Orvane-" + r.version + ".app.tar.gz"; }
  std::string package_url(const PublishedRelease& r) const {
    // Uses the port actually bound, so with port 0 the URL still points back at this server, along
    // the path the package route matches.
    return "https://127.0.0.1:" + std::to_string(bound_port) + "/releases/" + std::string(channel_word(r.channel)) +
           "/" + package_name(r);
  }

  // An override string is answered verbatim. Otherwise the text is signed fresh, so its timestamp
  // differs between requests, and a failed signing yields an empty string.
  std::string signature_of(const PublishedRelease& r) const {
    if (r.signature_override) return *r.signature_override;
    minisign::SecretKey signer = *key;
    if (r.sign_with_other_key) {
      std::array<uint8_t, 32> seed{};
      seed.fill(0x5a);
      // Same key id, different seed: the signature names the expected key but comes from a
      // different secret.
      signer = *minisign::secret_key_from_seed(key->key_id, seed);
    }
    std::string comment = "timestamp:" +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()) +
                          "\tfile:" + package_name(r);
    // The trusted comment carries the timestamp, the file name and, unless omitted, the version or
    // its override. signed_bytes lets the signed data differ from the served package.
    if (!r.omit_signed_version) comment += "\tversion:" + r.signed_version_override.value_or(r.version);
    auto signature = minisign::sign(signer, r.signed_bytes.value_or(r.package), r.algorithm, comment);
    return signature ? codec::base64(minisign::signature_text(*signature)) : std::string();
  }

  void feed(ReleaseChannel channel, httplib::Response& res) {
    std::lock_guard lock(mutex);
    auto it = releases.find(channel);
    // No release published on the channel is answered with 204 and no body.
    if (it == releases.end()) {
      res.status = 204;
      return;
    }
    const auto& r = it->second;
    ov::core::json::Json doc = {
        {"version", r.version},
        {"notes", r.notes},
        {"pub_date", "2025-06-01T12:00:00Z"},
        {"platforms",
         {{"darwin-aarch64", {{"url", r.url_override.value_or(package_url(r))}, {"signature", signature_of(r)}}}}},
    };
    // The whole JSON is announced, but only its first feed_stalls_after bytes are sent.
    if (r.feed_stalls_after) {
      stall(res, ov::core::json::compact(doc), *r.feed_stalls_after, "application/json");
      return;
    }
    res.set_content(ov::core::json::compact(doc), "application/json");
  }

  void package(ReleaseChannel channel, const std::string& file, httplib::Response& res) {
    std::shared_ptr<const std::string> bytes;
    bool chunked = false;
    std::optional<size_t> stalls_after;
    uint64_t generated = 0;
    {
      std::lock_guard lock(mutex);
      auto it = releases.find(channel);
      // A name that does not match the published version, such as an older file name, gets 404.
      if (it == releases.end() || package_name(it->second) != file) {
        res.status = 404;
        return;
      }
      // A configured non-200 status is answered as is, with no body.
      if (it->second.package_status != 200) {
        res.status = it->second.package_status;
        return;
      }
      bytes = std::make_shared<const std::string>(it->second.package);
      chunked = it->second.omit_content_length;
      stalls_after = it->second.package_stalls_after;
      generated = it->second.generated_package_bytes;
    }
    if (stalls_after) {
      stall(res, *bytes, *stalls_after, "application/octet-stream");
      return;
    }
    // Streams generated_package_bytes of 'z' without Content-Length, ignoring the stored package.
    // For example, 100000 gives one piece of 65536 and then one of 34464 before done().
    if (generated > 0) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [generated, at = uint64_t{0}](size_t, httplib::DataSink& sink) mutable {
                                         if (at >= generated) {
                                           sink.done();
                                           return true;
                                         }
                                         // A single static 64 KiB piece serves every call and
                                         // every request.
                                         static const std::string piece(64 * 1024, 'z');
                                         const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), generated - at));
                                         at += n;
                                         return sink.write(piece.data(), n);
                                       });
      return;
    }
    if (!chunked) {
      res.set_content(*bytes, "application/octet-stream");
      return;
    }
    // The stored package is sent chunked, in 64 KiB pieces, without Content-Length.
    res.set_chunked_content_provider("application/octet-stream",
                                     [bytes, at = size_t{0}](size_t, httplib::DataSink& sink) mutable {
                                       if (at >= bytes->size()) {
                                         sink.done();
                                         return true;
                                       }
                                       const size_t n = std::min<size_t>(64 * 1024, bytes->size() - at);
                                       sink.write(bytes->data() + at, n);
                                       at += n;
                                       return true;
                                     });
  }
};

ReleaseService::ReleaseService(ReleaseOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Destroying a running service stops it and joins its thread.
ReleaseService::~ReleaseService() { stop(); }

// Calling start again while the server exists does nothing. Resetting stopping lets a stopped
// service start again.
std::expected<void, std::string> ReleaseService::start() {
  auto& d = *impl_;
  if (d.server) return {};
  auto key = parse_update_secret_key(d.options.signing_key);
  if (!key) return std::unexpected(key.error());
  d.key = *key;
  d.stopping = false;
  auto issued = issue_certificate(d.options.ca_dir);
  if (!issued) return std::unexpected(issued.error());
  auto server = std::make_unique<httplib::SSLServer>(issued->first, issued->second);
  X509_free(issued->first);
  // The certificate and key are freed here once the server has been built from them.
  EVP_PKEY_free(issued->second);
  if (!server->is_valid()) return std::unexpected("could not set up TLS");
  // Every request is logged by path and Accept header, under the same mutex that requests() reads
  // with.
  server->set_logger([&d](const httplib::Request& req, const httplib::Response&) {
    std::lock_guard lock(d.mutex);
    d.log.push_back({req.path, req.get_header_value("Accept")});
  });
  server->Get("/releases/orvane-latest.json",
              [&d](const httplib::Request&, httplib::Response& res) { d.feed(ReleaseChannel::Stable, res); });
  server->Get("/releases/orvane-beta.json",
              [&d](const httplib::Request&, httplib::Response& res) { d.feed(ReleaseChannel::Beta, res); });
  // The first capture is the channel word and the second the file name, which cannot contain a
  // slash.
  server->Get(R"(/releases/(latest|beta)/([^/]+))", [&d](const httplib::Request& req, httplib::Response& res) {
    d.package(req.matches[1] == "latest" ? ReleaseChannel::Stable : ReleaseChannel::Beta, req.matches[2], res);
  });
  // With port 0 the library picks a free port and returns it; a fixed port gives that port or -1.
  // Any value at or below 0 counts as a failure.
  const int port = d.options.port == 0 ? server->bind_to_any_port("127.0.0.1")
                                       : (server->bind_to_port("127.0.0.1", d.options.port) ? d.options.port : -1);
  if (port <= 0) return std::unexpected("could not listen on 127.0.0.1:" + std::to_string(d.options.port));
  d.bound_port = static_cast<std::uint16_t>(port);
  d.server = std::move(server);
  // Returns only once the listen loop runs, so an immediate stop() does not hang.
  d.thread = listen_in_background(*d.server);
  return {};
}

// stopping is set and every stall is woken before the server stops. Otherwise each stalled handler
// would hold its thread, and the join, for up to stall_limit. Resetting the server makes a second
// stop a no-op and allows a restart.
void ReleaseService::stop() {
  auto& d = *impl_;
  if (!d.server) return;
  {
    std::lock_guard lock(d.mutex);
    d.stopping = true;
  }
  d.stalls.notify_all();
  d.server->stop();
  if (d.thread.joinable()) d.thread.join();
  d.server.reset();
}

// Stays 0 until start has bound a port.
std::uint16_t ReleaseService::port() const { return impl_->bound_port; }

std::string ReleaseService::base_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->bound_port) + "/releases";
}

std::string ReleaseService::ca_file() const { return impl_->options.ca_dir + "/ca.pem"; }

// Re-derived from the options on every call; an invalid key yields an empty string.
std::string ReleaseService::public_key() const {
  auto key = parse_update_secret_key(impl_->options.signing_key);
  return key ? minisign::public_key_base64(minisign::public_key_of(*key)) : std::string();
}

// Publishing on a channel that already has a release replaces it.
void ReleaseService::publish(PublishedRelease release) {
  std::lock_guard lock(impl_->mutex);
  const auto channel = release.channel;
  impl_->releases.insert_or_assign(channel, std::move(release));
}

void ReleaseService::withdraw(ReleaseChannel channel) {
  std::lock_guard lock(impl_->mutex);
  impl_->releases.erase(channel);
}

// Returns a copy, so the caller can read it while requests keep arriving.
std::vector<ReleaseService::Request> ReleaseService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

}  // namespace ov::dev_service
