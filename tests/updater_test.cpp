// Self-update as the application drives it, against the dev service's release
// service: scheduled and manual checks with their events, the failures and
// what they leave, the restart prompt, installation at quit and at "Restart
// now", and the packaging and environment rules.

#include "app/install/updater.h"

#include <sys/stat.h>

#include <condition_variable>

#include "app/testing/package_builder.h"
#include "app/update/semver.h"
#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using ov::dev_service::PublishedRelease;
using ov::dev_service::ReleaseChannel;
using orvane::testing::make_package;
using orvane::testing::PackageItem;

// The compiled version with its patch number one higher.
std::string next_version() {
  // Pre-release and build tags are dropped after bumping the patch, so a version like 1.4.2-beta.1
  // becomes 1.4.3. The result is always a plain release one patch ahead of the build.
  auto v = update::parse_version(kAppVersion).value();
  v.patch += 1;
  v.pre_release.clear();
  v.build.clear();
  return update::to_string(v);
}

// A recording service that reports a dictation under way while told to.
class BusyProbe final : public RecordingController {
 public:
  bool is_recording() const override { return false; }
  // Reads `busy`, which the test flips while the application is running. It is atomic for that
  // reason.
  bool dictation_in_progress() const override { return busy; }
  SpeakerMuteState& mute_state() override { return mute; }
  void force_stop_recording() override {}
  void set_cancel_hotkey_active(bool) override {}
  void reset_to_idle() override {}
  std::atomic<bool>& first_run_capture() override { return first_run; }
  void on_microphone_disconnected() override {}

  std::atomic<bool> busy{false};
  std::atomic<bool> first_run{false};
  SpeakerMuteState mute;
};

class Updater : public AppFixture {
 protected:
  // Builds a fake installed bundle under the test home: an executable script printing "old" with
  // mode 0755, and a version file holding the compiled version. The disk root and the running
  // executable path point at this bundle, so installs land where installed_version() and the
  // executable checks read.
  void SetUp() override {
    AppFixture::SetUp();
    root = home / "root";
    bundle = root / "Applications" / "Orvane.app";
    fs::create_directories(bundle / "Contents" / "MacOS");
    ASSERT_TRUE(ov::core::write_file_atomically(bundle / "Contents/MacOS/orvane", "#!/bin/sh\necho old\n"));
    ::chmod((bundle / "Contents/MacOS/orvane").c_str(), 0755);
    ASSERT_TRUE(ov::core::write_file_atomically(bundle / "Contents/Resources/version.txt", kAppVersion));
    desktop->system().set_disk_root(root.string());
    desktop->system().run_from((bundle / "Contents/MacOS/orvane").string());
  }

  // A release of the running bundle's shape; `filler` bytes make the download
  // take several pieces.
  PublishedRelease release(ReleaseChannel channel, std::string version, size_t filler = 0) {
    // With `filler` the package gets an extra file of incompressible bytes and is built with gzip
    // off. Without filler it is gzipped.
    auto items = orvane::testing::bundle_items("Orvane.app", "orvane", version);
    if (filler) items.push_back({PackageItem::Kind::File, "Orvane.app/Contents/Resources/filler", orvane::testing::incompressible_bytes(filler)});
    PublishedRelease r;
    r.channel = channel;
    r.version = std::move(version);
    r.package = make_package(items, /*gzip=*/filler == 0);
    return r;
  }
  std::string installed_version() const {
    // Empty when the version file cannot be read, so a missing file never equals a real version.
    return ov::core::read_file(bundle / "Contents/Resources/version.txt").value_or("");
  }

  // The progress events the main page received, as their payloads.
  std::vector<Json> progress() const {
    // Payloads are kept in the order the page received them. Other event names are ignored.
    std::vector<Json> out;
    for (const auto& e : page_events()) {
      if (e.name == "update-download-progress") out.push_back(e.payload);
    }
    return out;
  }
  // Switches the release channel through the settings command: a manual check.
  void switch_channel(std::string_view channel) {
    // Sends a partial settings patch through the same command the settings page uses. The answer
    // must be the JSON value true, otherwise the test fails here.
    auto answer = call(*backend, "main", "update_config",
                       Json{{"partial", {{"user", {{"releaseChannel", std::string(channel)}}}}}});
    ASSERT_TRUE(answer && std::get<Json>(*answer) == Json(true));
  }
  // Waits for the start-up check to find nothing and end.
  void startup_check_found_nothing() {
    // Waits for at least one "No update available" line, then also for the check to release its
    // running flag. Later checks would otherwise be refused as overlapping.
    ASSERT_TRUE(eventually([&] { return log_count("No update available") >= 1; })) << log_text();
    settle();
  }
  // Waits until no check runs.
  void settle() {
    ASSERT_TRUE(eventually([&] {
      // check_running is read under the update state's mutex, the same lock the test takes
      // elsewhere to inspect `staged` and `download_running`.
      std::lock_guard lock(app()->update_state.mutex);
      return !app()->update_state.check_running;
    }));
  }
  size_t boxes_titled(std::string_view title) const {
    size_t n = 0;
    // Counts every box in the backend's list whose title matches exactly.
    for (const auto& box : backend->message_boxes()) n += box.title == title ? 1 : 0;
    return n;
  }

  fs::path root, bundle;
  // Computed once per test, from the compiled version.
  const std::string next = next_version();
};

TEST_F(Updater, TheStartUpCheckStagesTheReleaseAsksOnceAndInstallsAtQuit) {
  releases.service().publish(release(ReleaseChannel::Stable, next));
  start();
  // The scheduled start-up check downloads and stages the release by itself, and then exactly one
  // prompt opens.
  ASSERT_TRUE(eventually([&] { return backend->open_message_boxes() == 1; })) << log_text();
  const auto box = backend->message_boxes().back();
  EXPECT_EQ(box.title, "Update ready");
  EXPECT_EQ(box.text, "Orvane " + next + " is ready.\n\nThe update has been downloaded. Restart now to finish "
                      "installing, or it will be applied the next time you quit.");
  EXPECT_EQ(box.ok_label, "Restart now");
  EXPECT_EQ(box.cancel_label, "Later");
  // Answering false picks "Later". The update stays staged and is installed only when the
  // application quits.
  ASSERT_TRUE(backend->answer_message_box(false));
  ASSERT_TRUE(eventually([&] { return log_count("Restart deferred; update installs on quit (" + next + ")") == 1; }));

  const std::string lines[] = {"Checking for updates (channel: stable, scheduled)",
                               "Update available; downloading in background (" + next + ")",
                               "Update downloaded; will install on quit (" + next + ")"};
  for (const auto& line : lines) EXPECT_EQ(log_count(line), 1u) << line;
  // Scheduled checks log their steps but send no progress events to the page.
  EXPECT_TRUE(progress().empty()) << "a scheduled check sends no progress events";
  EXPECT_EQ(installed_version(), kAppVersion) << "nothing is installed before the quit";
  // Every package download request must ask for a binary body.
  for (const auto& r : releases.service().requests()) {
    if (r.path.ends_with(".tar.gz")) {
      EXPECT_EQ(r.accept, "application/octet-stream");
    }
  }

  // Quitting with a staged update replaces both the version file and the executable script with
  // the new version's.
  app()->quit("menu");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(installed_version(), next);
  EXPECT_EQ(ov::core::read_file(bundle / "Contents/MacOS/orvane").value_or(""), "#!/bin/sh\necho " + next + "\n");
  EXPECT_EQ(log_count("[E-UPD"), 0u) << log_text();
}

TEST_F(Updater, AManualCheckReportsEachStepAndWholePercentsUpTo100) {
  start();
  wait_for_startup_record();
  ready_main_page();
  startup_check_found_nothing();

  // Nothing on beta: checking, then idle.
  switch_channel("beta");
  // With nothing on beta, the manual check sends exactly two events: checking, then idle.
  ASSERT_TRUE(eventually([&] { return progress().size() == 2; }));
  EXPECT_EQ(progress(), (std::vector<Json>{{{"status", "checking"}}, {{"status", "idle"}}}));
  EXPECT_EQ(log_count("Checking for updates (channel: beta, manual)"), 1u);
  settle();

  // Three million incompressible bytes split the download into several pieces. Events 0 and 1
  // belong to the earlier beta check, so the stable check's events start at index 2.
  releases.service().publish(release(ReleaseChannel::Stable, next, 3'000'000));
  switch_channel("stable");
  ASSERT_TRUE(eventually([&] { return !progress().empty() && progress().back() == Json{{"status", "done"}}; }))
      << log_text();
  auto events = progress();
  ASSERT_GE(events.size(), 6u) << "checking, downloading at 0, several pieces, done";
  EXPECT_EQ(events[2], (Json{{"status", "checking"}}));
  EXPECT_EQ(events[3], (Json{{"status", "downloading"}, {"percent", 0}}));
  int64_t last = -1;
  // Walks from index 4 up to, but not including, the final "done" event. Each percent must be
  // strictly greater than the one before, and the last must be 100.
  for (size_t i = 4; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["status"], "downloading");
    const int64_t percent = events[i]["percent"];
    EXPECT_GT(percent, last) << "each whole percentage once";
    last = percent;
  }
  EXPECT_EQ(last, 100);

  // Staged: a further check is refused without a word.
  settle();
  const size_t before = progress().size();
  // With an update staged, both the channel switch and the explicit manual check are refused
  // without any event. The log still holds only three checks: start-up, beta and stable.
  switch_channel("beta");
  check_for_updates_now(app(), CheckOrigin::Manual);
  on_main([] {});
  EXPECT_EQ(progress().size(), before);
  EXPECT_EQ(log_count("Checking for updates"), 3u);
}

TEST_F(Updater, WithoutContentLengthOnlyTheFirstPercentIsSent) {
  auto r = release(ReleaseChannel::Beta, next, 500'000);
  r.omit_content_length = true;
  releases.service().publish(std::move(r));
  start();
  wait_for_startup_record();
  ready_main_page();
  startup_check_found_nothing();
  switch_channel("beta");
  ASSERT_TRUE(eventually([&] { return !progress().empty() && progress().back() == Json{{"status", "done"}}; }));
  // Without a length no share can be computed, so only percent 0 comes between checking and done.
  EXPECT_EQ(progress(), (std::vector<Json>{{{"status", "checking"}},
                                           {{"status", "downloading"}, {"percent", 0}},
                                           {{"status", "done"}}}));
}

TEST_F(Updater, APackageThatFailsVerificationOrDownloadIsNeverStaged) {
  start();
  wait_for_startup_record();
  ready_main_page();
  startup_check_found_nothing();
  struct Case {
    const char* name;
    std::function<void(PublishedRelease&)> spoil;
    const char* text;
  };
  // Each case spoils one part of an otherwise valid release. The expected text is the reason the
  // failure line must carry.
  const Case cases[] = {
      {"not a signature", [](auto& r) { r.signature_override = "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"; }, "signature invalid"},
      {"not base64", [](auto& r) { r.signature_override = "%%%"; }, "signature invalid"},
      {"another key", [](auto& r) { r.sign_with_other_key = true; }, "signature invalid"},
      {"another version", [&](auto& r) { r.signed_version_override = kAppVersion; }, "signature invalid"},
      {"no version", [](auto& r) { r.omit_signed_version = true; }, "signature invalid"},
      {"other bytes", [](auto& r) { r.signed_bytes = "a different package"; }, "signature invalid"},
      {"legacy form, other bytes",
       [](auto& r) {
         r.algorithm = ov::core::minisign::Algorithm::Legacy;
         r.signed_bytes = "a different package";
       },
       "signature invalid"},
      {"404", [](auto& r) { r.package_status = 404; }, "network"},
  };
  bool beta = false;
  size_t failures = 0;
  std::map<std::string, size_t> by_text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases alternate between beta and stable, each publishing on the channel it then switches to.
    beta = !beta;
    auto r = release(beta ? ReleaseChannel::Beta : ReleaseChannel::Stable, next);
    c.spoil(r);
    releases.service().publish(std::move(r));
    switch_channel(beta ? "beta" : "stable");
    ++failures;
    // log_count matches substrings, so the expected count for a reason is the running total of
    // cases with that reason. After the seventh signature case it is 7, and the 404 case expects
    // "network" once.
    ++by_text[c.text];
    ASSERT_TRUE(eventually([&] { return log_count("[E-UPD-02]") == failures; })) << log_text();
    settle();
    EXPECT_EQ(log_count(fmt::format("Update download failed on {} ({}) [E-UPD-02]", kAppVersion, c.text)),
              by_text[c.text])
        << log_text();
    // A failed download ends the page's progress with an error. It leaves nothing staged and no
    // download marked running.
    EXPECT_EQ(progress().back(), (Json{{"status", "error"}}));
    std::lock_guard lock(app()->update_state.mutex);
    EXPECT_FALSE(app()->update_state.staged);
    EXPECT_FALSE(app()->update_state.download_running);
  }
  // The download page is offered once per run, however many checks fail.
  ASSERT_TRUE(eventually([&] { return boxes_titled("Update available") == 1; }));
  const auto box = backend->message_boxes().back();
  EXPECT_EQ(box.text, "Orvane could not update automatically.\n\nYou're on version " + std::string(kAppVersion) +
                          ". Download the latest version from the Orvane website to update manually.");
  EXPECT_EQ(box.ok_label, "Open download page");
  ASSERT_TRUE(backend->answer_message_box(true));
  ASSERT_TRUE(eventually([&] { return !backend->opened_urls().empty(); }));
  EXPECT_EQ(backend->opened_urls(), std::vector<std::string>{"https://orvane.app/downloads"});
  EXPECT_EQ(boxes_titled("Update available"), 1u);
  EXPECT_EQ(installed_version(), kAppVersion);
}

TEST_F(Updater, AFeedThatCannotBeUsedFailsTheCheckBeforeAnyDownload) {
  struct Case {
    std::optional<std::string> feed;
    std::string text;
  };
  // An empty feed address, an http feed pointing at the release service's own port, and an https
  // address on port 1.
  const Case cases[] = {
      {"", "bad feed URL: relative URL without a base"},
      {"http://127.0.0.1:" + std::to_string(releases.service().port()) + "/releases/orvane-latest.json", "other"},
      {"https://127.0.0.1:1/releases/orvane-latest.json", "connect"},
  };
  releases.service().publish(release(ReleaseChannel::Stable, next));
  // The start-up check runs with the empty feed and must fail before any request. Being scheduled,
  // it shows no box.
  environment["ORVANE_UPDATE_FEED_URL"] = *cases[0].feed;
  start();
  wait_for_startup_record();
  ready_main_page();
  ASSERT_TRUE(eventually([&] { return log_count("[E-UPD-01]") == 1; }));
  settle();
  EXPECT_TRUE(releases.service().requests().empty()) << "the built-in feed is not used in its place";
  EXPECT_EQ(boxes_titled("Update available"), 0u) << "a scheduled check that failed before downloading says nothing";
  size_t failures = 0;
  for (const auto& c : cases) {
    {
      // The environment is changed under its lock because the running application reads it.
      std::lock_guard lock(environment_mutex);
      environment["ORVANE_UPDATE_FEED_URL"] = *c.feed;
    }
    check_for_updates_now(app(), CheckOrigin::Manual);
    ++failures;
    ASSERT_TRUE(eventually([&] { return log_count("[E-UPD-01]") == failures + 1; })) << log_text();
    // The empty-feed reason appears twice, once from the start-up check and once from this manual
    // check. Each other reason appears once.
    EXPECT_EQ(log_count(fmt::format("Update check failed on {} ({}) [E-UPD-01]", kAppVersion, c.text)),
              c.feed->empty() ? 2u : 1u)
        << log_text();
    settle();
  }
  // Even the http case, which names the release service's own port, must never reach the service.
  EXPECT_TRUE(releases.service().requests().empty()) << "an http feed is never asked";
  // The manual failures offer the download page once, while the earlier scheduled failure offered
  // none.
  ASSERT_TRUE(eventually([&] { return boxes_titled("Update available") == 1; }));
}

TEST_F(Updater, FlatpakAndSnapBuildsNeverCheckUnlessTheirVariablesAreEmpty) {
  struct Case {
    std::map<std::string, std::string> variables;
    bool checks;
  };
  // Defined but empty variables still allow checks. A non-empty FLATPAK_ID or SNAP stops them.
  const Case cases[] = {
      {{{"FLATPAK_ID", ""}, {"SNAP", ""}}, true},
      {{{"FLATPAK_ID", "com.orvane.app"}}, false},
      {{{"SNAP", "/snap/orvane/1"}}, false},
  };
  start();
  wait_for_startup_record();
  startup_check_found_nothing();
  for (const auto& c : cases) {
    {
      std::lock_guard lock(environment_mutex);
      environment = c.variables;
    }
    const size_t asked = releases.service().requests().size();
    // Each case asks twice. In the checking case only growth of the request list is required, not
    // a number of requests.
    check_for_updates_now(app(), CheckOrigin::Scheduled);
    check_for_updates_now(app(), CheckOrigin::Scheduled);
    settle();
    if (c.checks) {
      ASSERT_TRUE(eventually([&] { return releases.service().requests().size() > asked; }));
    } else {
      // Runs one main-thread turn before comparing, so a check that would have been posted gets a
      // chance to show up.
      on_main([] {});
      EXPECT_EQ(releases.service().requests().size(), asked);
    }
  }
  // Said at most once per process, whichever test said it first.
  EXPECT_LE(log_count("Automatic updates are not available in this build"), 1u);
}

TEST_F(Updater, ThePromptWaitsForTheDictationAndComesOncePerVersion) {
  auto probe = std::make_shared<BusyProbe>();
  probe->busy = true;
  // Set before start so the updater consults this probe, which reports a dictation under way from
  // the first moment.
  recording_controller_override = probe;
  // A package without the running executable cannot be installed.
  auto broken = release(ReleaseChannel::Stable, next);
  broken.package = make_package(orvane::testing::bundle_items("Orvane.app", "other-name", next));
  releases.service().publish(std::move(broken));
  // The queued answer is used by the first prompt that opens. Here that is the restart prompt once
  // the dictation ends.
  backend->queue_dialog_answer(true);  // "Restart now"
  start();
  ASSERT_TRUE(eventually([&] { return log_count("Update downloaded; will install on quit") == 1; }));
  // Four 30-second steps, two minutes in all, with a dictation under way: the prompt must stay
  // away.
  for (int i = 0; i < 4; ++i) {
    clock->advance(std::chrono::seconds(30));
    on_main([] {});
  }
  EXPECT_EQ(boxes_titled("Update ready"), 0u) << "never in the middle of a dictation";
  // Once the dictation ends, one more 30-second step brings the prompt. Its queued "Restart now"
  // then fails to install a package without the running executable's name.
  probe->busy = false;
  clock->advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return boxes_titled("Update ready") == 1; }));
  // "Restart now" with a package that cannot be installed: the application runs on.
  ASSERT_TRUE(eventually([&] { return log_count("[E-UPD-03]") == 1; })) << log_text();
  EXPECT_EQ(log_count("Update install failed (other) [E-UPD-03]"), 1u);
  EXPECT_EQ(log_count("Quitting"), 0u);
  EXPECT_EQ(backend->restarts(), 0);
  EXPECT_EQ(installed_version(), kAppVersion);

  // The same version staged again is not asked about again.
  ready_main_page();
  settle();
  // A valid release of the same version is published. Switching to beta finds nothing there, and
  // switching back to stable downloads and stages it again. The second download line confirms this
  // before the clock is moved.
  releases.service().publish(release(ReleaseChannel::Stable, next));
  switch_channel("beta");
  ASSERT_TRUE(eventually([&] { return log_count("No update available") == 1; })) << log_text();
  settle();
  switch_channel("stable");
  ASSERT_TRUE(eventually([&] { return log_count("Update downloaded; will install on quit") == 2; })) << log_text();
  // A minute later there is still only the first prompt, because the version was already asked
  // about. Quitting then installs the valid second download.
  clock->advance(std::chrono::seconds(60));
  on_main([] {});
  EXPECT_EQ(boxes_titled("Update ready"), 1u);
  app()->quit("menu");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(installed_version(), next) << "the second download installs at quit";
}

TEST_F(Updater, RestartNowInstallsAndRestartsThroughTheFramework) {
  releases.service().publish(release(ReleaseChannel::Stable, next));
  backend->queue_dialog_answer(true);  // "Restart now"
  start();
  // The run ends with the framework's restart exit code and one restart. It logs a single quit
  // reason and removes running.json.
  EXPECT_EQ(finish(), ov::webview::kRestartExitCode);
  EXPECT_EQ(backend->restarts(), 1);
  EXPECT_EQ(installed_version(), next);
  EXPECT_EQ(log_count("Restarting to install update " + next), 1u);
  EXPECT_EQ(log_count("Quitting (update restart)"), 1u);
  EXPECT_EQ(log_count("Quitting ("), 1u);
  EXPECT_FALSE(fs::exists(data_dir() / "running.json"));
}

TEST_F(Updater, AStalledServerFailsWithItsLineAndLeavesTheNextCheckFree) {
  update::TransferLimits limits;
  // Short limits make stalls fail quickly: a one-second feed timeout, and a download floor of 1024
  // bytes per second measured over one second.
  limits.feed_timeout = std::chrono::milliseconds(1000);
  limits.download_low_speed = {1024, std::chrono::seconds(1)};
  self_updater_override = std::make_shared<update::ReleaseUpdater>(
      ov::backend::HttpClient::create().value(), releases.service().ca_file(), data_dir(), limits);
  auto stalled_feed = release(ReleaseChannel::Stable, next);
  stalled_feed.feed_stalls_after = 10;
  releases.service().publish(std::move(stalled_feed));
  start();
  ASSERT_TRUE(eventually([&] { return log_count("[E-UPD-01]") == 1; })) << log_text();
  EXPECT_EQ(log_count(fmt::format("Update check failed on {} (timeout) [E-UPD-01]", kAppVersion)), 1u);
  settle();

  auto stalled_package = release(ReleaseChannel::Stable, next, 200'000);
  // The package stalls from its first byte, so the download fails on the low-speed limit.
  stalled_package.package_stalls_after = 0;
  releases.service().publish(std::move(stalled_package));
  check_for_updates_now(app(), CheckOrigin::Scheduled);
  ASSERT_TRUE(eventually([&] { return log_count("[E-UPD-02]") == 1; })) << log_text();
  EXPECT_EQ(log_count(fmt::format("Update download failed on {} (timeout) [E-UPD-02]", kAppVersion)), 1u);
  settle();

  // A third, healthy release must succeed after both timeouts, showing that neither failure left a
  // check or download marked as running.
  releases.service().publish(release(ReleaseChannel::Stable, next));
  check_for_updates_now(app(), CheckOrigin::Scheduled);
  ASSERT_TRUE(eventually([&] { return log_count("Update downloaded; will install on quit (" + next + ")") == 1; }))
      << log_text();
  EXPECT_EQ(log_count("Checking for updates (channel: stable, scheduled)"), 3u);
  // The download page offered after the failed download, then the restart prompt.
  ASSERT_TRUE(eventually([&] { return backend->open_message_boxes() == 2; }));
  ASSERT_TRUE(backend->answer_message_box(false));
  ASSERT_TRUE(backend->answer_message_box(false));
  app()->quit("menu");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(installed_version(), next);
  // Its connections go now, or the service would wait for them to idle out.
  self_updater_override.reset();
}

// A self-updater whose checks wait until the test lets them answer "nothing new".
class HeldUpdater final : public update::SelfUpdater {
 public:
  // The count goes up before waiting, so the test can tell the check has begun while it is still
  // blocked. Once released, the check answers with an empty optional: no release.
  std::expected<std::optional<update::Release>, update::UpdateError> check(const update::UpdaterSettings&) override {
    ++checks;
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return open; });
    return std::optional<update::Release>();
  }
  std::expected<update::StagedPackage, update::UpdateError> download(const update::UpdaterSettings&,
                                                                     const update::Release&,
                                                                     const update::ChunkCallback&) override {
    // Download and install always fail. The tests using this updater never get past a check.
    return std::unexpected(update::UpdateError{});
  }
  std::expected<void, update::UpdateError> install(const update::Release&, const update::StagedPackage&,
                                                   const update::InstallTarget&) override {
    return std::unexpected(update::UpdateError{});
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    released.notify_all();
  }
  std::atomic<int> checks{0};
  std::mutex mutex;
  std::condition_variable released;
  // Guarded by `mutex` and read in the condition variable's predicate, so release() wakes waiting
  // checks and no wake-up is missed.
  bool open = false;
};

TEST_F(Updater, ACheckAskedForWhileOneRunsIsDroppedWithoutAWord) {
  auto held = std::make_shared<HeldUpdater>();
  self_updater_override = held;
  start();
  wait_for_startup_record();
  ready_main_page();
  ASSERT_TRUE(eventually([&] { return held->checks == 1; })) << "the start-up check runs and waits";
  // Both the channel switch and the explicit manual check come while the start-up check is
  // blocked, so both are dropped. No progress event is sent, and the check counter stays at 1
  // after the release.
  switch_channel("beta");
  check_for_updates_now(app(), CheckOrigin::Manual);
  on_main([] {});
  EXPECT_TRUE(progress().empty()) << "refused checks send nothing";
  held->release();
  settle();
  EXPECT_EQ(held->checks, 1);
  EXPECT_EQ(log_count("No update available"), 1u);
  // With nothing running any more, a new manual check goes through and reports checking, then
  // idle.
  switch_channel("stable");
  ASSERT_TRUE(eventually([&] { return progress().size() == 2; }));
  EXPECT_EQ(progress(), (std::vector<Json>{{{"status", "checking"}}, {{"status", "idle"}}}));
}

TEST_F(Updater, OnlyAStandaloneBuildRegistersTheUpdaterWithItsKey) {
  start();
  wait_for_startup_record();
  EXPECT_TRUE(handle()->has_plugin(ov::webview::Plugin::Updater));
  // The plugin's configuration carries the release service's public key and an empty list of
  // endpoints.
  EXPECT_EQ(handle()->context().plugins["updater"],
            (Json{{"pubkey", releases.service().public_key()}, {"endpoints", Json::array()}}));
}

TEST_F(Updater, AFlatpakBuildRegistersNoUpdater) {
  // Set before start, so the build counts as a Flatpak from launch and the updater plugin is never
  // registered.
  environment["FLATPAK_ID"] = "com.orvane.app";
  start();
  wait_for_startup_record();
  EXPECT_FALSE(handle()->has_plugin(ov::webview::Plugin::Updater));
  EXPECT_FALSE(handle()->context().plugins.contains("updater"));
}

TEST_F(Updater, EveryFourHoursAScheduledCheckRunsWhileAutomaticUpdatesAreOn) {
  start();
  wait_for_startup_record();
  startup_check_found_nothing();
  // Four hours on the fake clock bring the second scheduled check.
  clock->advance(std::chrono::hours(4));
  ASSERT_TRUE(eventually([&] { return log_count("No update available") == 2; }));
  settle();
  // Once automatic updates are off, neither a channel switch nor another four hours starts a
  // check. The count stays at the two from before, and no progress is sent.
  ASSERT_TRUE(app()->settings_store->apply_settings_patch(Json{{"user", {{"automaticUpdatesEnabled", false}}}}));
  ready_main_page();
  switch_channel("beta");
  clock->advance(std::chrono::hours(4));
  on_main([] {});
  settle();
  EXPECT_EQ(log_count("Checking for updates"), 2u) << "no check with automatic updates off, not even a manual one";
  EXPECT_TRUE(progress().empty());
}

}  // namespace
}  // namespace orvane::testing
