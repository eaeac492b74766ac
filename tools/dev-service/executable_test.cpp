/*
 * Runs the built service executable as a child process and checks it from outside. The checks
 * cover the order of its standard output (bound port, release line, then one line per sign-in
 * code), its exit status on SIGTERM and on bad arguments, the anonymous-key option, the TLS
 * release feed, and refusing an oversized body without holding it in memory. Child forks and execs
 * the binary with standard output on a pipe. It reads lines with a 5 s limit, and if the test
 * leaves the process running it kills and reaps it.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ov-core/files.h"
#include "tools/dev-service/releases.h"
#include "tools/dev-service/testing/dev_service_fixture.h"

namespace ov::dev_service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The executable run as a child process with its standard output on a pipe.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    // If pipe fails, no process is started and pid_ stays -1.
    if (pipe(out) != 0) return;
    pid_ = fork();
    // In the child, standard output becomes the pipe's write end, and both original descriptors
    // are closed so that only stdout holds the pipe.
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      // argv[0] is the executable path. execv wants mutable char*, hence the const_cast and the
      // use of data() on the by-value copy of args; the list must end with a null pointer.
      std::vector<char*> argv{const_cast<char*>(OV_DEV_SERVICE_EXE)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(OV_DEV_SERVICE_EXE, argv.data());
      // Reached only if execv fails. _exit skips the atexit handlers and stdio buffers copied from
      // the parent, and 127 marks the failure.
      _exit(127);
    }
    // The parent closes its write end so that read() returns 0 once the child's standard output
    // closes.
    close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    // Only a child that wait_exit has not already reaped is killed; waitpid then reaps it so no
    // zombie remains.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The next line of standard output, or nullopt at end of output or after 5 s.
  std::optional<std::string> line() {
    const auto deadline = Clock::now() + 5s;
    while (true) {
      // A complete line already in the buffer is returned first; any bytes after the newline stay
      // for the next call.
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto text = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{out_, POLLIN, 0};
      // Gives up when the 5 s are used, when poll times out or when it fails. A trailing partial
      // line with no newline is never returned.
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char buf[256];
      const auto n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, std::size_t(n));
    }
  }

  // Exit status, or nullopt when the process has not ended within 5 s.
  std::optional<int> wait_exit() {
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A child ended by a signal reports -1, which no exit code from 0 to 255 can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // Nothing to wait on but the child itself; poll it briefly.
      pollfd none{-1, 0, 0};
      // A poll with no descriptors serves as a 5 ms sleep between checks.
      poll(&none, 0, 5);
    }
    return std::nullopt;
  }

  void signal(int sig) { kill(pid_, sig); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

TEST(Executable, PrintsItsPortThenSignInCodesAndStopsOnSignal) {
  Child child({"0"});
  const auto first = child.line();
  ASSERT_TRUE(first);
  // The argument "0" asked for any free port, and the first line gives the port actually bound, in
  // decimal.
  const int port = std::stoi(*first);
  ASSERT_GT(port, 0);

  const auto releases = child.line();
  ASSERT_TRUE(releases);
  EXPECT_TRUE(releases->starts_with("Releases on https://127.0.0.1:")) << *releases;

  testing::HttpClient http(static_cast<std::uint16_t>(port));
  EXPECT_EQ(http.head("/healthz").status, 200);
  const auto otp = http.post_json("/auth/v1/otp", Json{{"email", "run@example.com"}, {"create_user", true}},
                                  testing::auth_headers(default_anon_key()));
  ASSERT_EQ(otp.status, 200) << otp.body;
  // The code line is read only after the 200 answer, then compared with what the control endpoint
  // reports for the same address (%40 encodes the @).
  const auto printed = child.line();
  const auto code = http.get("/__dev/otp?email=run%40example.com").json();
  ASSERT_TRUE(printed && code);
  EXPECT_EQ(*printed, "OTP for run@example.com: " + (*code)["code"].get<std::string>());

  child.signal(SIGTERM);
  // SIGTERM must end the process with exit status 0; being killed by the signal would show as -1.
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(Executable, PublishesThePackagesItIsGivenOverVerifiedTls) {
  char dir[] = "/tmp/ov-dev-release-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string package = std::string(dir) + "/package.tar.gz";
  ASSERT_TRUE(ov::core::write_file_atomically(package, "package bytes"));
  // Each --release value has the form channel:version:package path.
  Child child({"0", "--release", "beta:2.0.0-beta.1:" + package});
  ASSERT_TRUE(child.line());
  const auto releases = child.line();
  ASSERT_TRUE(releases);
  // The TLS port is the number after the last colon of the release line.
  const auto port = std::stoi(releases->substr(releases->rfind(':') + 1));

  httplib::SSLClient tls("127.0.0.1", port);
  // Only the authority under default_ca_dir() is trusted, and with verification on, the server
  // certificate must chain to it.
  tls.set_ca_cert_path((default_ca_dir() + "/ca.pem").c_str());
  tls.enable_server_certificate_verification(true);
  // Only beta was published, so the stable feed answers 204.
  EXPECT_EQ(tls.Get("/releases/orvane-latest.json")->status, 204) << "nothing is published on stable";
  auto feed = tls.Get("/releases/orvane-beta.json");
  ASSERT_TRUE(feed) << httplib::to_string(feed.error());
  auto doc = ov::core::json::parse(feed->body);
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["version"], "2.0.0-beta.1");
  const std::string url = (*doc)["platforms"]["darwin-aarch64"]["url"];
  // Only the part of the URL from /releases/ onward is requested, so the test does not depend on
  // the host in the published URL.
  auto bytes = tls.Get(url.substr(url.find("/releases/")));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, "package bytes");

  // A client that does not trust the authority gets no answer at all.
  httplib::SSLClient untrusting("127.0.0.1", port);
  untrusting.enable_server_certificate_verification(true);
  // /dev/null provides no trusted authority, so the handshake fails and Get yields no result.
  untrusting.set_ca_cert_path("/dev/null");
  EXPECT_FALSE(untrusting.Get("/releases/orvane-beta.json"));
  std::filesystem::remove_all(dir);
}

TEST(Executable, TakesTheAnonymousKeyAsAnOption) {
  // The port and key can also be given as named options instead of a bare port.
  Child child({"--port", "0", "--anon-key", "my-local-key"});
  const auto first = child.line();
  ASSERT_TRUE(first);
  testing::HttpClient http(static_cast<std::uint16_t>(std::stoi(*first)));
  EXPECT_EQ(
      http.post_json("/auth/v1/otp", Json{{"email", "k@example.com"}}, testing::auth_headers("my-local-key")).status,
      200);
  // Once a custom key is set, the default key is refused with 401.
  EXPECT_EQ(http.post_json("/auth/v1/otp", Json{{"email", "k@example.com"}}, testing::auth_headers(default_anon_key()))
                .status,
            401);
}

// The most resident memory the process has had, in bytes; 0 when unknown.
std::size_t peak_resident_bytes(pid_t pid) {
  // Reads the process status file under /proc; VmHWM is the peak resident size in kB, hence the
  // factor of 1024. For example, "VmHWM:  51200 kB" gives 52,428,800.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(Executable, RefusesAHugeBodyWithoutHoldingIt) {
  Child child({"0"});
  const auto first = child.line();
  ASSERT_TRUE(first);
  const auto port = static_cast<std::uint16_t>(std::stoi(*first));
  testing::HttpClient http(port);
  const auto signed_in = http.post_json("/__dev/sign-in", Json{{"email", "huge@example.com"}}).json();
  ASSERT_TRUE(signed_in);

  // A 200 MB take, sent until the service answers or stops taking it.
  constexpr std::size_t kBody = 200'000'000;
  // A raw connection lets the test stop sending as soon as an answer can be read.
  testing::RawConnection upload(port);
  const auto deadline = Clock::now() + 20s;
  // The Content-Length announces all 200,000,000 bytes, far above Options' default max_body_bytes
  // of 64 MiB, so the head alone is enough for a refusal.
  ASSERT_TRUE(upload.send(fmt::format("POST /api/ai/transcribe?magicFormatter=0&sampleRate=16000 HTTP/1.1\r\n"
                                      "Host: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                      "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                                      (*signed_in)["access_token"].get<std::string>(), kBody),
                          deadline));
  // The body goes out in 1 MiB pieces; sent grows by 1,048,576 each time, so at most 191 pieces
  // are sent.
  const std::string piece(1 << 20, '\x01');
  for (std::size_t sent = 0; sent < kBody; sent += piece.size()) {
    pollfd answered{upload.fd(), POLLIN, 0};
    // A zero-timeout poll checks for a readable answer before each piece. Sending stops once an
    // answer is waiting or a send fails because the service closed the connection.
    if (poll(&answered, 1, 0) > 0 || !upload.send(piece, deadline)) break;
  }
  const auto answer = upload.read_until_closed(deadline);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 80);

  // Read while the child is still running. A peak under 100 MiB shows that the 200 MB body was
  // never held in memory.
  const auto peak = peak_resident_bytes(child.pid());
  ASSERT_GT(peak, 0u);
  EXPECT_LT(peak, std::size_t{100} << 20);
}

TEST(Executable, RefusesBadArgumentsAndATakenPort) {
  // The harness's running service holds a port, so starting the executable on that port must exit
  // with status 1; usage errors give 2.
  testing::DevServiceHarness taken;
  // 70000 is above 65535, the largest port. A --port with no value, a token TTL of 0 and an
  // unknown option are also usage errors.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"--port"}, 2},
      {{"70000"}, 2},
      {{"--token-ttl", "0"}, 2},
      {{"--unknown"}, 2},
      {{std::to_string(taken.service().port())}, 1},
  };
  for (const auto& [args, code] : cases) {
    SCOPED_TRACE(args.front());
    Child child(args);
    // Bad arguments must print nothing on standard output; line() returns nullopt once the output
    // ends.
    EXPECT_FALSE(child.line());  // nothing on standard output
    EXPECT_EQ(child.wait_exit(), code);
  }
}

}  // namespace
}  // namespace ov::dev_service
