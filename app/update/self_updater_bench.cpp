// Peak resident memory of the self-update, beside the same process idle
// (one check that finds nothing): refusing a package stream of 600 MiB sent
// without a length, and downloading, verifying and installing a normal
// package (a bundle around an executable of 25 MiB). The dev service's
// release service runs in a child process, so its own copies never count.
// Each figure is the process's peak (VmHWM, reset just before the step) in
// MiB, as the counter "peak_MiB". Run one benchmark per process:
//   taskset -c 2 build/app/orvane_lib_bench --benchmark_filter=Peak_Idle
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/testing/package_builder.h"
#include "app/update/self_updater.h"
#include "ov-core/files.h"
#include "tools/dev-service/testing/dev_service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_mib() {
  const auto status = ov::core::read_file("/proc/self/status").value_or("");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::stod(status.substr(at + 6)) / 1024.0;
}

// The release service runs in a child process, so that its own copies of
// what it publishes never count in this process's figures.
struct Setup {
  pid_t server = -1;
  int hold = -1;  // the child serves until this closes
  std::shared_ptr<ov::backend::HttpClient> http;
  fs::path dir;
  std::string ca_file;
  update::UpdaterSettings settings;

  explicit Setup(std::optional<ov::dev_service::PublishedRelease> published = std::nullopt) {
    std::string pattern = (fs::temp_directory_path() / "ov-update-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    int port_pipe[2], hold_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(hold_pipe, O_CLOEXEC) != 0) std::abort();
    server = ::fork();
    if (server == 0) {
      ::close(port_pipe[0]);
      ::close(hold_pipe[1]);
      ov::dev_service::ReleaseService service;
      if (!service.start()) ::_exit(1);
      if (published) service.publish(std::move(*published));
      const uint16_t port = service.port();
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
      char ignored;
      while (::read(hold_pipe[0], &ignored, 1) > 0) {
      }
      service.stop();
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(hold_pipe[0]);
    hold = hold_pipe[1];
    uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(port_pipe[0]);
    http = ov::backend::HttpClient::create().value();
    ov::dev_service::ReleaseService local;
    ca_file = local.ca_file();
    const std::string base = "https://127.0.0.1:" + std::to_string(port) + "/releases";
    settings = {local.public_key(), update::feed_url(base, true), update::VersionRule::Newer, "1.0.0"};
  }
  ~Setup() {
    ::close(hold);
    ::waitpid(server, nullptr, 0);
    fs::remove_all(dir);
  }
  update::ReleaseUpdater updater() { return update::ReleaseUpdater(http, ca_file, dir); }
};

// The peak of each run of `step` after a check that finds `setup`'s release.
template <class Step>
void measure(benchmark::State& state, Setup& setup, Step step) {
  auto updater = setup.updater();
  double peak = 0;
  for (auto _ : state) {
    auto found = updater.check(setup.settings);
    if (!found || !*found) std::abort();
    reset_peak();
    step(updater, **found);
    peak = std::max(peak, peak_mib());
  }
  state.counters["peak_MiB"] = peak;
}

void BM_Peak_Idle(benchmark::State& state) {
  Setup setup;
  auto updater = setup.updater();
  double peak = 0;
  for (auto _ : state) {
    reset_peak();
    auto found = updater.check(setup.settings);
    if (!found || *found) std::abort();
    peak = std::max(peak, peak_mib());
  }
  state.counters["peak_MiB"] = peak;
}
BENCHMARK(BM_Peak_Idle)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Peak_RefuseStreamOf600MiB(benchmark::State& state) {
  ov::dev_service::PublishedRelease release;
  release.version = "1.0.1";
  release.package = "signed, but never what arrives";
  release.generated_package_bytes = uint64_t{600} << 20;
  Setup setup(std::move(release));
  measure(state, setup, [&](update::ReleaseUpdater& updater, const update::Release& found) {
    auto downloaded = updater.download(setup.settings, found, {});
    if (downloaded || downloaded.error().kind != update::UpdateError::Kind::TooLarge) std::abort();
  });
}
BENCHMARK(BM_Peak_RefuseStreamOf600MiB)->Iterations(1)->Unit(benchmark::kMillisecond);

// A bundle around a 25 MiB executable, gzip-compressed, signed in the
// prehashed form (the signing tool's default).
void BM_Peak_InstallNormalPackage(benchmark::State& state) {
  auto items = orvane::testing::bundle_items("Orvane.app", "orvane", "1.0.1");
  items.push_back({orvane::testing::PackageItem::Kind::File, "Orvane.app/Contents/MacOS/program",
                   orvane::testing::incompressible_bytes(25u << 20), 0755});
  ov::dev_service::PublishedRelease release;
  release.version = "1.0.1";
  release.package = orvane::testing::make_package(items);
  const size_t package_bytes = release.package.size();
  Setup setup(std::move(release));
  items.clear();
  const update::InstallTarget target{setup.dir / "Applications" / "Orvane.app", "orvane"};
  fs::create_directories(target.bundle);
  measure(state, setup, [&](update::ReleaseUpdater& updater, const update::Release& found) {
    auto downloaded = updater.download(setup.settings, found, {});
    if (!downloaded || !updater.install(found, *downloaded, target)) std::abort();
  });
  state.counters["package_MiB"] = static_cast<double>(package_bytes) / (1 << 20);
}
BENCHMARK(BM_Peak_InstallNormalPackage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
