/*
 * Tests ReleaseUpdater end to end against the dev release service run by a test harness. The
 * fixture makes a temporary data folder, a real HttpClient and an updater trusting the service's
 * certificate file. Each test publishes releases with options that spoil the signature, stall,
 * drop Content-Length or answer failure statuses, then calls check, download and install and
 * inspects error kinds, the staged file, the folder contents and the requests the service
 * recorded. Memory growth during a download is measured through VmRSS in /proc/self/status.
 */
#include "app/update/self_updater.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/testing/package_builder.h"
#include "app/update/config.h"
#include "ov-core/files.h"
#include "tools/dev-service/testing/dev_service_fixture.h"

namespace orvane::update {
namespace {

namespace fs = std::filesystem;
using ov::dev_service::PublishedRelease;
using ov::dev_service::ReleaseChannel;
using orvane::testing::bundle_items;
using orvane::testing::make_package;
using orvane::testing::staged_package;

// What a staged package's file holds.
std::string contents(const StagedPackage& package) {
  // Sized from package.size; pread reads at explicit offsets without moving the descriptor's
  // position, and a short read or error ends the loop, trimming the string to what was read.
  std::string out(package.size, '\0');
  size_t at = 0;
  while (at < out.size()) {
    const ssize_t n = ::pread(package.file.get(), out.data() + at, out.size() - at, static_cast<off_t>(at));
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  out.resize(at);
  return out;
}

// This process's resident memory now, in KiB.
size_t resident_kib() {
  const auto status = ov::core::read_file("/proc/self/status").value_or("");
  const size_t at = status.find("VmRSS:");
  // VmRSS is given in kB after the 6-character label; stoul skips the spaces before the number,
  // and a missing line gives 0.
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

class ReleaseUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ov-updater-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    http = ov::backend::HttpClient::create().value();
    // The updater trusts the service's certificates and uses dir as its download folder.
    updater = std::make_unique<ReleaseUpdater>(http, service().ca_file(), dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  ov::dev_service::ReleaseService& service() { return harness.service(); }
  UpdaterSettings settings(bool stable = true) {
    // Feeds run as 1.0.0 under VersionRule::Newer; stable picks the stable or beta feed address.
    return UpdaterSettings{service().public_key(), feed_url(service().base_url(), stable), VersionRule::Newer, "1.0.0"};
  }
  PublishedRelease release(std::string version, ReleaseChannel channel = ReleaseChannel::Stable) {
    PublishedRelease r;
    r.channel = channel;
    r.version = version;
    // The package is a valid bundle whose version file holds the version given.
    r.package = make_package(bundle_items("Orvane.app", "orvane", version));
    return r;
  }
  // The release the feed offers, which must be one.
  Release offered(const UpdaterSettings& s) {
    auto found = updater->check(s);
    EXPECT_TRUE(found && *found) << (found ? "no release" : found.error().detail);
    return found && *found ? **found : Release{};
  }

  ov::dev_service::testing::ReleaseServiceHarness harness;
  fs::path dir;
  std::shared_ptr<ov::backend::HttpClient> http;
  std::unique_ptr<ReleaseUpdater> updater;
};

TEST_F(ReleaseUpdaterTest, FindsANewerReleaseAndDownloadsItVerifiedInPieces) {
  // Both signature forms: prehashed is verified as it streams, legacy over the mapped file
  // afterwards.
  for (auto algorithm : {ov::core::minisign::Algorithm::Prehashed, ov::core::minisign::Algorithm::Legacy}) {
    SCOPED_TRACE(algorithm == ov::core::minisign::Algorithm::Legacy ? "legacy" : "prehashed");
    auto published = release("1.0.1");
    published.algorithm = algorithm;
    // The extra 200,000 bytes make the body arrive in more than one piece and must come through
    // byte for byte, signed with the rest.
    published.package += std::string(200'000, 'x');  // past the archive's end, still signed
    const std::string bytes = published.package;
    service().publish(std::move(published));

    const auto found = offered(settings());
    EXPECT_EQ(found.version_text, "1.0.1");
    uint64_t pieces = 0, received = 0;
    std::optional<uint64_t> total;
    auto package = updater->download(settings(), found, [&](uint64_t length, std::optional<uint64_t> t) {
      ++pieces;
      received += length;
      total = t;
    });
    ASSERT_TRUE(package) << package.error().detail;
    EXPECT_EQ(contents(*package), bytes);
    EXPECT_GT(pieces, 1u);
    EXPECT_EQ(received, bytes.size());
    // total is the Content-Length passed with each piece, equal to the whole size.
    EXPECT_EQ(total, bytes.size());
    const auto asked = service().requests();
    // The last recorded request is the package download, after the feed request made by offered.
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked.back().accept, "application/octet-stream");
  }
}

TEST_F(ReleaseUpdaterTest, APackageStreamsIntoANamelessPrivateFileOfTheDataFolderNotIntoMemory) {
  auto published = release("1.0.1");
  // 32 MiB without Content-Length, so only the running count bounds the transfer.
  published.package += std::string(32u << 20, 'x');
  published.omit_content_length = true;
  service().publish(std::move(published));
  const auto found = offered(settings());

  size_t first = 0, peak = 0;
  auto package = updater->download(settings(), found, [&](uint64_t, std::optional<uint64_t>) {
    // Resident memory is sampled on every piece; growth from the first sample must stay under 12
    // MiB (12u << 10 KiB), far below the 32 MiB a body held in memory would add.
    const size_t now = resident_kib();
    if (first == 0) first = now;
    peak = std::max(peak, now);
  });
  ASSERT_TRUE(package) << package.error().detail;
  ASSERT_GT(first, 0u);
  EXPECT_LT(peak - first, 12u << 10) << "KiB grown while 32 MiB arrived";

  struct stat file {}, folder {};
  ASSERT_EQ(::fstat(package->file.get(), &file), 0);
  ASSERT_EQ(::stat(dir.c_str(), &folder), 0);
  EXPECT_TRUE(S_ISREG(file.st_mode));
  EXPECT_EQ(file.st_dev, folder.st_dev) << "in the data folder's file system";
  // A link count of 0 means the file has no name anywhere, and is_empty(dir) below confirms
  // nothing named was left.
  EXPECT_EQ(file.st_nlink, 0u) << "no name left behind for a crash";
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<uint64_t>(file.st_size), package->size);
  EXPECT_TRUE(fs::is_empty(dir));
  const int flags = ::fcntl(package->file.get(), F_GETFD);
  // The descriptor carries FD_CLOEXEC, so an exec for a restart does not inherit it.
  EXPECT_TRUE(flags & FD_CLOEXEC) << "a restart must not inherit it";
}

TEST_F(ReleaseUpdaterTest, AStalledFeedOrDownloadEndsAtItsLimit) {
  // The service holds a stalled answer 20 s at most; the limits end it first.
  ov::dev_service::ReleaseOptions options;
  options.stall_limit = std::chrono::seconds(20);
  ov::dev_service::testing::ReleaseServiceHarness stalling(options);
  auto& s = stalling.service();
  TransferLimits limits;
  limits.feed_timeout = std::chrono::milliseconds(1000);
  // Limits of one second each against a service that stalls 20 seconds; a finish under 10 seconds
  // shows the client's limits ended it.
  limits.download_low_speed = {1024, std::chrono::seconds(1)};
  // A client of its own, whose connections end before the service does.
  ReleaseUpdater limited(ov::backend::HttpClient::create().value(), s.ca_file(), dir, limits);
  const UpdaterSettings stalled{s.public_key(), feed_url(s.base_url(), true), VersionRule::Newer, "1.0.0"};

  struct Case {
    const char* name;
    std::function<void(PublishedRelease&)> stall;
    bool in_feed;
  };
  // Feed stalls are tested through check; the package stalls after 3000 bytes, so check first
  // succeeds and then download times out.
  const Case cases[] = {
      {"feed: headers, then nothing", [](auto& r) { r.feed_stalls_after = 0; }, true},
      {"feed: a little, then nothing", [](auto& r) { r.feed_stalls_after = 10; }, true},
      {"package: a little, then nothing", [](auto& r) { r.package_stalls_after = 3000; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = release("1.0.1");
    c.stall(r);
    s.publish(std::move(r));
    const auto started = std::chrono::steady_clock::now();
    std::optional<UpdateError> failure;
    if (c.in_feed) {
      auto checked = limited.check(stalled);
      if (!checked) failure = checked.error();
    } else {
      auto found = limited.check(stalled);
      ASSERT_TRUE(found && *found);
      auto downloaded = limited.download(stalled, **found, {});
      if (!downloaded) failure = downloaded.error();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(failure);
    // Both limits must surface as Http failures of kind "timeout".
    ASSERT_EQ(failure->kind, UpdateError::Kind::Http) << failure->detail;
    EXPECT_EQ(ov::backend::http_error_kind(*failure->http), "timeout");
    EXPECT_LT(took, std::chrono::seconds(10)) << "ended by its own limit, not the server's";
  }
}

TEST_F(ReleaseUpdaterTest, OffersOnlyWhatTheRuleAccepts) {
  // With nothing published the feed answers 204, which check returns as an empty optional.
  auto none = updater->check(settings());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "nothing published: 204";
  service().publish(release("1.0.0"));
  // Newer refuses both the running version and an older one.
  EXPECT_FALSE(*updater->check(settings())) << "the running version itself";
  service().publish(release("0.9.0"));
  EXPECT_FALSE(*updater->check(settings()));
  auto different = settings();
  different.rule = VersionRule::Different;
  // Different offers any version unequal to the running one, the older included.
  EXPECT_TRUE(*updater->check(different)) << "an older one when any other version will do";
  service().publish(release("2.0.0-beta.1", ReleaseChannel::Beta));
  // A beta release appears in the beta feed, the one picked when stable is false.
  EXPECT_EQ(offered(settings(false)).version_text, "2.0.0-beta.1");
}

TEST_F(ReleaseUpdaterTest, EachFailureHasItsKind) {
  struct Case {
    const char* name;
    std::function<void(PublishedRelease&)> spoil;
    UpdateError::Kind kind;
  };
  const Case cases[] = {
      {"another key", [](auto& r) { r.sign_with_other_key = true; }, UpdateError::Kind::Signature},
      {"another version", [](auto& r) { r.signed_version_override = "1.0.2"; }, UpdateError::Kind::Signature},
      {"no version", [](auto& r) { r.omit_signed_version = true; }, UpdateError::Kind::Signature},
      {"other bytes", [](auto& r) { r.signed_bytes = "x"; }, UpdateError::Kind::Signature},
      {"not base64", [](auto& r) { r.signature_override = "***"; }, UpdateError::Kind::Signature},
      {"not text", [](auto& r) { r.signature_override = "/w=="; }, UpdateError::Kind::Signature},
      {"404", [](auto& r) { r.package_status = 404; }, UpdateError::Kind::Status},
      {"500", [](auto& r) { r.package_status = 500; }, UpdateError::Kind::Status},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = release("1.0.1");
    c.spoil(r);
    service().publish(std::move(r));
    // offered must find the release first; signature cases then fail before or after the transfer,
    // status cases in the body sink.
    auto result = updater->download(settings(), offered(settings()), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind) << result.error().detail;
  }

  // A feed that is not https is never asked; one whose certificate is not
  // trusted fails in TLS.
  auto plain = settings();
  // The request count staying the same shows that the http endpoint was never contacted.
  plain.endpoint = "http://127.0.0.1:" + std::to_string(service().port()) + "/releases/orvane-latest.json";
  const size_t asked = service().requests().size();
  EXPECT_EQ(updater->check(plain).error().kind, UpdateError::Kind::Other);
  EXPECT_EQ(service().requests().size(), asked);
  // An empty ca_file means the system's certificates, which the test expects not to trust the dev
  // service, so the check fails in TLS.
  ReleaseUpdater untrusting(http, "", dir);
  auto tls = untrusting.check(settings());
  ASSERT_FALSE(tls);
  ASSERT_EQ(tls.error().kind, UpdateError::Kind::Http);
  EXPECT_EQ(ov::backend::http_error_kind(*tls.error().http), "tls");
}

TEST_F(ReleaseUpdaterTest, APackageAboveTheLimitIsRefusedWithOrWithoutItsLength) {
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "Content-Length" : "chunked");
    auto r = release("1.0.1");
    // 300,000 extra bytes against a limit of 100,000, once with Content-Length and once without.
    r.package += std::string(300'000, 'x');
    r.omit_content_length = !announced;
    service().publish(std::move(r));
    TransferLimits limits;
    limits.max_package_bytes = 100'000;
    ReleaseUpdater small(http, service().ca_file(), dir, limits);
    uint64_t received = 0;
    auto result = small.download(settings(), offered(settings()), [&](uint64_t n, auto) { received += n; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, UpdateError::Kind::TooLarge);
    // received sums the lengths given to on_chunk, which is called only after a piece was stored.
    EXPECT_LE(received, 100'000u) << "never more than the limit is kept";
    if (announced) {
      // An announced length is refused at the first piece, before on_chunk is ever called.
      EXPECT_EQ(received, 0u) << "an announced length is refused before the body";
    }
  }
}

TEST_F(ReleaseUpdaterTest, InstallsInPlaceOfTheBundleOnlyWhatCanStartAgain) {
  const auto bundle = dir / "Applications" / "Orvane.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  ASSERT_TRUE(ov::core::write_file_atomically(bundle / "Contents/MacOS/orvane", "old"));
  const InstallTarget target{bundle, "orvane"};

  // A bundle whose executable is "other" lacks "orvane", so install refuses it with Other.
  const auto no_executable = make_package(bundle_items("Orvane.app", "other", "1.0.1"));
  auto refused = updater->install(Release{}, staged_package(no_executable), target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, UpdateError::Kind::Other);
  auto invalid = updater->install(Release{}, staged_package("not a package"), target);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind, UpdateError::Kind::Other);
  // The folder "bin" does not end in ".app", so this fails before anything is unpacked.
  auto not_a_bundle =
      updater->install(Release{}, staged_package(make_package(bundle_items())), InstallTarget{dir / "bin", "orvane"});
  ASSERT_FALSE(not_a_bundle);
  // After all three refusals the old executable is unchanged.
  EXPECT_EQ(ov::core::read_file(bundle / "Contents/MacOS/orvane").value_or(""), "old");

  ASSERT_TRUE(
      updater->install(Release{}, staged_package(make_package(bundle_items("Orvane.app", "orvane", "1.0.1"))), target));
  EXPECT_EQ(ov::core::read_file(bundle / "Contents/Resources/version.txt").value_or(""), "1.0.1");
  // After a successful install the Applications folder holds only the bundle, with no staging
  // folder left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "Applications")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ReleaseKeys, TheDevServiceSignsWithTheKeyADefaultBuildTrusts) {
  ov::dev_service::ReleaseService service;
  // The dev service's key must equal the default configuration's and be 152 characters long, the
  // length UpdaterSettings gives for a key.
  EXPECT_EQ(service.public_key(), default_update_config().public_key);
  EXPECT_EQ(service.public_key().size(), 152u);
}

}  // namespace
}  // namespace orvane::update
