#include "ov-core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Root ignores folder permissions, so under root the write runs in a child
// process that has dropped to an ordinary user; the child reports the error
// number as its exit status.
int errno_of_write_as_ordinary_user(const fs::path& target) {
  if (::geteuid() != 0) {
    auto result = write_file_atomically(target, "x");
    return result ? 0 : result.error().value();
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(255);
    auto result = write_file_atomically(target, "x");
    ::_exit(result ? 0 : result.error().value() & 0xFF);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

TEST_F(AtomicWrite, UnwritableDirectoryReportsPermissionDenied) {
  fs::create_directories(dir_ / "ro");
  ::chmod((dir_ / "ro").c_str(), 0555);
  const int err = errno_of_write_as_ordinary_user(dir_ / "ro" / "f");
  ::chmod((dir_ / "ro").c_str(), 0700);
  EXPECT_EQ(io_error_kind({err, std::generic_category()}), "permission denied");
  EXPECT_FALSE(fs::exists(dir_ / "ro" / "f"));
}

TEST_F(AtomicWrite, TwoSpellingsOfOnePathShareOneWriterLock) {
  fs::create_directories(dir_ / "sub");
  const fs::path spellings[] = {dir_ / "shared.json", dir_ / "." / "sub" / ".." / "shared.json"};
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      const std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 25; ++i) {
        if (!write_file_atomically(spellings[(t + i) % 2], body)) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(read_file(dir_ / "shared.json").value().size(), 4096u);
}

TEST(FileDescriptors, WriteAllAndSyncReportFailuresInsteadOfHidingThem) {
  // A full device is reported, not retried forever.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto written = write_all(full, "data");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(io_error_kind(written.error()), "no storage space");
  // A character device cannot be flushed; that alone is no failure.
  EXPECT_TRUE(sync_and_close(full).has_value());

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_TRUE(write_all(pipe_fds[1], "ok").has_value());
  EXPECT_TRUE(sync_and_close(pipe_fds[1]).has_value());
  // The descriptor is gone now: a second flush and close fail.
  auto again = sync_and_close(pipe_fds[1]);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::bad_file_descriptor);
  ::close(pipe_fds[0]);
}

TEST_F(AtomicWrite, PrivateFolderIsCreated0700AndAnExistingOneIsNarrowed) {
  const mode_t previous = ::umask(0);
  auto made = create_private_dir(dir_ / "data" / "orvane");
  ::umask(previous);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(mode_of(dir_ / "data" / "orvane"), 0700u);

  // Group and other access goes; owner bits the user took away stay off.
  struct Case {
    const char* name;
    mode_t before, after;
  };
  for (const auto& c : {Case{"wide", 0777, 0700}, Case{"shared", 02755, 02700}, Case{"readonly", 0555, 0500},
                        Case{"private", 0700, 0700}}) {
    fs::create_directories(dir_ / c.name);
    ::chmod((dir_ / c.name).c_str(), c.before);
    EXPECT_TRUE(create_private_dir(dir_ / c.name).has_value()) << c.name;
    EXPECT_EQ(mode_of(dir_ / c.name), c.after) << c.name;
  }
}

TEST_F(AtomicWrite, PrivateFolderRefusesALinkAFileAndAnotherUsersFolder) {
  fs::create_directories(dir_ / "target");
  ::chmod((dir_ / "target").c_str(), 0755);
  fs::create_directory_symlink(dir_ / "target", dir_ / "link");
  std::ofstream(dir_ / "file") << "x";
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");

  struct Case {
    fs::path path;
    std::errc condition;
  };
  for (const auto& c : {Case{dir_ / "link", std::errc::too_many_symbolic_link_levels},
                        Case{dir_ / "dangling", std::errc::too_many_symbolic_link_levels},
                        Case{dir_ / "file", std::errc::not_a_directory},
                        Case{dir_ / "file" / "below", std::errc::not_a_directory}}) {
    auto made = create_private_dir(c.path);
    ASSERT_FALSE(made.has_value()) << c.path;
    EXPECT_EQ(made.error(), c.condition) << c.path << ": " << made.error().message();
  }
  auto through_link = create_private_dir(dir_ / "link");
  EXPECT_EQ(through_link.error(), PrivateDirRefusal::SymbolicLink);
  EXPECT_EQ(through_link.error().message(), "a symbolic link is in the folder's place");
  EXPECT_EQ(io_error_kind(create_private_dir(dir_ / "file").error()), "not a directory");
  // Nothing was followed or changed: the link's target keeps its mode, the dangling link stays dangling.
  EXPECT_EQ(mode_of(dir_ / "target"), 0755u);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // Another user's folder: as the superuser, give one away; otherwise the root folder is one.
  fs::path theirs = dir_ / "theirs";
  if (::geteuid() == 0) {
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);
  } else {
    theirs = "/";
  }
  struct stat before {};
  ASSERT_EQ(::stat(theirs.c_str(), &before), 0);
  ASSERT_NE(before.st_uid, ::geteuid());
  auto refused = create_private_dir(theirs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), PrivateDirRefusal::OtherOwner);
  EXPECT_EQ(refused.error(), std::errc::operation_not_permitted);
  EXPECT_EQ(refused.error().message(), "the folder belongs to another user");
  EXPECT_EQ(mode_of(theirs), before.st_mode & 07777);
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

TEST_F(AtomicWrite, ABoundedReadTakesSmallFilesAndRefusesTheRest) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""}, {"small", "{}"}, {"exact", std::string(100, 'x')}, {"over", std::string(101, 'x')}};
  for (const auto& [name, bytes] : files) ASSERT_TRUE(write_file_atomically(dir_ / name, bytes));

  EXPECT_EQ(read_file_at_most(dir_ / "empty", 100), std::string());
  EXPECT_EQ(read_file_at_most(dir_ / "small", 100), std::string("{}"));
  EXPECT_EQ(read_file_at_most(dir_ / "exact", 100), std::string(100, 'x'));
  const std::vector<std::pair<fs::path, std::errc>> refused = {
      {dir_ / "over", std::errc::file_too_large},
      {dir_ / "folder", std::errc::is_a_directory},
      {fifo, std::errc::invalid_argument},
      {dir_ / "missing", std::errc::no_such_file_or_directory}};
  for (const auto& [path, kind] : refused) {
    auto read = read_file_at_most(path, 100);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error(), std::make_error_code(kind)) << path;
  }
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
