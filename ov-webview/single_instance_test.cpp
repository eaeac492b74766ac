#include "ov-webview/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "ov-core/files.h"
#include "ov-core/testing/eventually.h"
#include "ov-core/testing/log_capture.h"

namespace ov::webview {
namespace {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-webview-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Received {
  std::mutex mutex;
  std::vector<SecondLaunch> launches;
  std::function<void(SecondLaunch)> sink() {
    return [this](SecondLaunch l) {
      std::lock_guard lock(mutex);
      launches.push_back(std::move(l));
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return launches.size();
  }
};

using ov::core::testing::eventually;

TEST(SingleInstance, ALaterLaunchHandsItsArgumentsToTheFirst) {
  TempDir tmp;
  const auto dir = tmp.path() / "instance";
  Received received;
  SingleInstance::Role role{};
  auto first = SingleInstance::acquire({.dir = dir}, {{"orvane"}, "/"}, received.sink(), &role);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(role, SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (const auto& args : {std::vector<std::string>{"orvane", "--toggle"}, std::vector<std::string>{"orvane"}}) {
    auto second = SingleInstance::acquire({.dir = dir}, {args, "/home/x"}, nullptr, &role);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(role, SingleInstance::Role::Secondary);
    EXPECT_EQ(*second, nullptr);
  }
  // The callback runs after the launch was confirmed.
  ASSERT_TRUE(eventually([&] { return received.size() == 2; }));
  EXPECT_EQ(received.launches[0], (SecondLaunch{{"orvane", "--toggle"}, "/home/x"}));
  EXPECT_EQ(received.launches[1], (SecondLaunch{{"orvane"}, "/home/x"}));

  // Once the first instance ends, the next launch becomes the first.
  first->reset();
  auto next = SingleInstance::acquire({.dir = dir}, {{"orvane"}, "/"}, nullptr, &role);
  ASSERT_TRUE(next);
  EXPECT_EQ(role, SingleInstance::Role::Primary);
}

TEST(SingleInstance, ALaunchOfAnotherUserIsRefusedAndLogged) {
  ov::core::testing::LogCapture logs;
  TempDir tmp;
  Received received;
  SingleInstance::Role role{};
  // The running instance hears only a user this process is not.
  auto first = SingleInstance::acquire({.dir = tmp.path() / "i", .allowed_uid = ::getuid() + 1}, {{"orvane"}, "/"},
                                       received.sink(), &role);
  ASSERT_TRUE(first);
  auto second = SingleInstance::acquire({.dir = tmp.path() / "i"}, {{"orvane", "--toggle"}, "/"}, nullptr, &role);
  // Refused before any answer: the launch fails to hand over.
  EXPECT_FALSE(second);
  ASSERT_TRUE(eventually([&] { return logs.count_containing("Refused a launch of another user") == 1; }));
  EXPECT_EQ(received.size(), 0u);
}

TEST(SingleInstance, AStaleSocketFromACrashedRunIsReplaced) {
  TempDir tmp;
  const auto dir = tmp.path() / "i";
  ASSERT_TRUE(ov::core::create_private_dir(dir));
  {
    // A socket file nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  SingleInstance::Role role{};
  auto first = SingleInstance::acquire({.dir = dir}, {{"orvane"}, "/"}, nullptr, &role);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(role, SingleInstance::Role::Primary);
}

TEST(SingleInstance, TheSocketFolderIsMadePrivateOrRefused) {
  TempDir tmp;
  SingleInstance::Role role{};
  // A folder of ours that others could enter loses their access before the socket goes in.
  const auto open_dir = tmp.path() / "open";
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  ::chmod(open_dir.c_str(), 0777);
  auto acquired = SingleInstance::acquire({.dir = open_dir}, {}, nullptr, &role);
  ASSERT_TRUE(acquired) << acquired.error();
  struct stat st {};
  ASSERT_EQ(::stat(open_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const auto target = tmp.path() / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  std::filesystem::create_directory_symlink(target, tmp.path() / "link");
  auto through_link = SingleInstance::acquire({.dir = tmp.path() / "link"}, {}, nullptr, &role);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), "cannot use " + (tmp.path() / "link").string() +
                                      " for the instance socket: a symbolic link is in the folder's place");
  EXPECT_FALSE(std::filesystem::exists(target / "instance.sock"));
}

TEST(SingleInstance, LaunchMessagesDecodeStrictly) {
  SecondLaunch launch{{"a", "--toggle", "ü"}, "/tmp"};
  EXPECT_EQ(decode_second_launch(encode_second_launch(launch)), launch);
  for (std::string_view bad : {"", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[]}", "{\"cwd\":\"/\"}"}) {
    EXPECT_EQ(decode_second_launch(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace ov::webview
