#include "ov-core/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace ov::core {
namespace {
namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("ov-files-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_F(AtomicWrite, CreatesMissingDirectoriesAndReplacesStaleTemporaryFile) {
  const fs::path target = dir_ / "a" / "b" / "config.json";
  fs::create_directories(target.parent_path());
  std::ofstream(target.string() + ".tmp") << "left over from a crash";
  ASSERT_TRUE(write_file_atomically(target, "{}").has_value());
  EXPECT_EQ(read_file(target).value(), "{}");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));

  const fs::path deep = dir_ / "x" / "y" / "z.json";
  ASSERT_TRUE(write_file_atomically(deep, "1").has_value());
  EXPECT_EQ(read_file(deep).value(), "1");
}

TEST_F(AtomicWrite, ModesFollowPrivacy) {
  const fs::path normal = dir_ / "history.json";
  const fs::path secret = dir_ / "session.json";
  std::ofstream(secret) << "old";
  ::chmod(secret.c_str(), 0644);
  ASSERT_TRUE(write_file_atomically(normal, "n").has_value());
  ASSERT_TRUE(write_file_atomically(secret, "s", FileAccess::Private).has_value());
  EXPECT_EQ(mode_of(normal), 0644u);
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(read_file(secret).value(), "s");
}

TEST_F(AtomicWrite, EmptyContentGivesEmptyFile) {
  const fs::path target = dir_ / "empty";
  ASSERT_TRUE(write_file_atomically(target, "").has_value());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(AtomicWrite, FailedRenameLeavesTargetAndNoTemporaryFile) {
  const fs::path target = dir_ / "is-a-dir";
  fs::create_directories(target / "child");
  auto result = write_file_atomically(target, "data");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(io_error_kind(result.error()), "is a directory");
  EXPECT_TRUE(fs::is_directory(target / "child"));
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST_F(AtomicWrite, UnwritableDirectoryReportsPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  fs::create_directories(dir_ / "ro");
  ::chmod((dir_ / "ro").c_str(), 0500);
  auto result = write_file_atomically(dir_ / "ro" / "f", "x");
  ::chmod((dir_ / "ro").c_str(), 0700);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(io_error_kind(result.error()), "permission denied");
}

TEST_F(AtomicWrite, ConcurrentWritersOfOnePathNeverCorruptIt) {
  const fs::path target = dir_ / "shared.json";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      const std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 5; ++i) {
        if (!write_file_atomically(target, body)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string content = read_file(target).value();
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
}

TEST(IoErrorKind, ShortLowerCaseDescriptions) {
  const std::pair<int, const char*> cases[] = {{EACCES, "permission denied"},
                                               {ENOSPC, "no storage space"},
                                               {ENOENT, "entity not found"},
                                               {EISDIR, "is a directory"}};
  for (auto [code, text] : cases) EXPECT_EQ(io_error_kind({code, std::generic_category()}), text);
}

}  // namespace
}  // namespace ov::core
