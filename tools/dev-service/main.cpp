// ov-dev-service [PORT] [--anon-key KEY] [--token-ttl SECONDS] [--transcript TEXT]...
//                [--release-port PORT] [--release CHANNEL:VERSION:FILE]...
// Serves the development stand-in on 127.0.0.1:PORT (default: the port a local
// build points at; 0 picks a free one) and its release service over HTTPS on
// the release port (default: the one a local build points at; with PORT 0,
// a free one). The first line of standard output is the port, the second
// "Releases on <base URL>"; every sign-in code issued is printed after them.
// Each --transcript queues the answer of one transcription, in order; each
// --release publishes the package FILE as VERSION on the channel "stable" or
// "beta".

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ov-core/files.h"
#include "tools/dev-service/dev_service.h"
#include "tools/dev-service/releases.h"

namespace {

void usage() {
  std::cerr
      << "usage: ov-dev-service [PORT] [--port PORT] [--anon-key KEY] [--token-ttl SECONDS] [--transcript TEXT]...\n"
         "                      [--release-port PORT] [--release CHANNEL:VERSION:FILE]...\n"
         "  PORT 0 picks any free port; the port is printed on the first line, the release service's\n"
         "  address on the second.\n"
         "  Each --transcript queues the text of one transcription answer, in order.\n"
         "  Each --release publishes a package file as a version of the channel stable or beta.\n";
}

bool parse_number(const std::string& text, long max, long& out) {
  try {
    std::size_t used = 0;
    out = std::stol(text, &used);
    return used == text.size() && out >= 0 && out <= max;
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ov::dev_service::Options options;
  options.port = ov::dev_service::default_port();
  std::vector<std::string> transcripts;
  std::optional<long> release_port;
  std::vector<ov::dev_service::PublishedRelease> releases;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    long number = 0;
    if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else if (arg == "--transcript") {
      transcripts.push_back(value());
    } else if (arg == "--release-port") {
      if (!parse_number(value(), 65535, number)) {
        usage();
        return 2;
      }
      release_port = number;
    } else if (arg == "--release") {
      // CHANNEL:VERSION:FILE; the file name may hold colons itself.
      const std::string spec = value();
      const size_t first = spec.find(':');
      const size_t second = first == std::string::npos ? first : spec.find(':', first + 1);
      const std::string channel = spec.substr(0, first);
      if (second == std::string::npos || (channel != "stable" && channel != "beta")) {
        usage();
        return 2;
      }
      auto bytes = ov::core::read_file(spec.substr(second + 1));
      if (!bytes) {
        std::cerr << "ov-dev-service: cannot read " << spec.substr(second + 1) << "\n";
        return 2;
      }
      releases.push_back({.channel = channel == "stable" ? ov::dev_service::ReleaseChannel::Stable
                                                         : ov::dev_service::ReleaseChannel::Beta,
                          .version = spec.substr(first + 1, second - first - 1),
                          .package = std::move(*bytes)});
    } else if (arg == "--anon-key") {
      options.anon_key = value();
    } else if (arg == "--token-ttl") {
      if (!parse_number(value(), 365L * 86400, number) || number == 0) {
        usage();
        return 2;
      }
      options.access_token_ttl = std::chrono::seconds(number);
    } else if (arg == "--port" || (!arg.starts_with("-") && parse_number(arg, 65535, number))) {
      if (arg == "--port" && !parse_number(value(), 65535, number)) {
        usage();
        return 2;
      }
      options.port = static_cast<std::uint16_t>(number);
    } else {
      usage();
      return 2;
    }
  }

  // Bodies are kept whole in the log; a long session keeps the recent ones.
  options.max_logged_requests = 200;
  options.on_request = [](const ov::dev_service::RecordedRequest& r) {
    std::cerr << r.method << " " << r.path << (r.query.empty() ? "" : "?") << r.query << " -> "
              << (r.status < 0 ? std::string("dropped") : std::to_string(r.status)) << " (" << r.body_bytes
              << " bytes received)\n";
  };

  static std::mutex out_mutex;
  options.on_otp = [](const std::string& email, const std::string& code) {
    std::lock_guard lock(out_mutex);
    std::cout << "OTP for " << email << ": " << code << std::endl;
  };

  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ov::dev_service::DevService service(options);
  if (auto started = service.start(); !started) {
    std::cerr << "ov-dev-service: " << started.error() << "\n";
    return 1;
  }
  for (auto& text : transcripts) service.queue_transcript({.text = std::move(text)});
  ov::dev_service::ReleaseService release_service({
      .port = static_cast<std::uint16_t>(
          release_port.value_or(options.port == 0 ? 0 : ov::dev_service::default_release_port())),
  });
  if (auto started = release_service.start(); !started) {
    std::cerr << "ov-dev-service: release service: " << started.error() << "\n";
    return 1;
  }
  for (auto& release : releases) release_service.publish(std::move(release));
  {
    std::lock_guard lock(out_mutex);
    std::cout << service.port() << "\nReleases on " << release_service.base_url() << std::endl;
  }
  std::cerr << "ov-dev-service: serving " << service.base_url() << " (authentication under /auth/v1, control under "
            << ov::dev_service::kControlPrefix << ")\n";

  int received = 0;
  sigwait(&signals, &received);
  release_service.stop();
  service.stop();
  return 0;
}
