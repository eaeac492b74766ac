/*
 * Exercises the file helpers: atomic whole-file writes, modes chosen by privacy, cleanup when a
 * write fails, writers of one path running at once, the descriptor helpers write_all and
 * sync_and_close, private folder creation, reads with a size cap, and data-file writers that must
 * not write through links. Each AtomicWrite test gets its own empty folder under the temp
 * directory and a fixed umask of 022, both undone in TearDown. Tests that could block on a FIFO
 * run the call through returns_within, so a hang fails the test instead of stopping the run.
 * io_error_kind is checked alongside the raw error codes, so both the code and its short text stay
 * stable.
 */
#include "ov-core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "ov-core/testing/eventually.h"

namespace ov::core {
namespace {
namespace fs = std::filesystem;
using testing::returns_within;

// Fixture giving each test a fresh scratch folder and a known umask, so expected modes such as
// 0644 hold whatever umask the runner has.
class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep parallel test processes and different tests from sharing a
    // folder.
    dir_ = fs::temp_directory_path() / fs::path("ov-files-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run that reused the same pid and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // With umask 022 a plain write is expected to come out 0644; the previous umask is restored in
    // TearDown.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }
  // Masks with 07777 to keep the permission bits plus setuid, setgid and sticky, dropping the
  // file-type bits. The stat result is not checked, so a missing path reads as mode 0.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  fs::path dir_;
  mode_t old_umask_ = 0;
};

// A leftover "<name>.tmp" must neither block the write nor survive it. The second write checks
// that missing parent folders x and y are created.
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

// The secret file starts at 0644, yet the private write must leave 0600, so the old file's mode is
// not carried over. The normal file gets 0666 narrowed by the umask, which gives 0644.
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

// Writing zero bytes still creates the file rather than skipping it.
TEST_F(AtomicWrite, EmptyContentGivesEmptyFile) {
  const fs::path target = dir_ / "empty";
  ASSERT_TRUE(write_file_atomically(target, "").has_value());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
}

// A non-empty folder sits at the target, so replacing it fails with "is a directory". The folder
// and its child must remain, and no temporary file may be left behind.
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
  // An ordinary user is already bound by folder permissions, so the write runs in this process.
  if (::geteuid() != 0) {
    auto result = write_file_atomically(target, "x");
    return result ? 0 : result.error().value();
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped before the user, because once the user id is unprivileged the group
    // could no longer be changed. Exit status 255 marks a failed drop.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(255);
    auto result = write_file_atomically(target, "x");
    ::_exit(result ? 0 : result.error().value() & 0xFF);
  }
  // The exit status holds only 8 bits, so the child masks the error number; 254 marks a child that
  // ended without a normal exit.
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 254;
}

// The 0555 folder forbids creating entries, so the write must fail with EACCES and leave no file.
TEST_F(AtomicWrite, UnwritableDirectoryReportsPermissionDenied) {
  fs::create_directories(dir_ / "ro");
  ::chmod((dir_ / "ro").c_str(), 0555);
  const int err = errno_of_write_as_ordinary_user(dir_ / "ro" / "f");
  ::chmod((dir_ / "ro").c_str(), 0700);
  EXPECT_EQ(io_error_kind({err, std::generic_category()}), "permission denied");
  EXPECT_FALSE(fs::exists(dir_ / "ro" / "f"));
}

// Both spellings name the same file once "." and "sub/.." are resolved. Four threads alternate
// between them 25 times each, and the test expects no write to fail and one whole 4096-byte body
// at the end.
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

// Writing to /dev/full fails with ENOSPC, which write_all must return rather than loop on.
TEST(FileDescriptors, WriteAllAndSyncReportFailuresInsteadOfHidingThem) {
  // A full device is reported, not retried forever.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto written = write_all(full, "data");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(io_error_kind(written.error()), "no storage space");
  // A character device cannot be flushed; that alone is no failure.
  EXPECT_TRUE(sync_and_close(full).has_value());

  // After a successful sync_and_close the descriptor is closed, so calling it again must give
  // EBADF.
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

// A umask of 0 means the 0700 seen afterwards comes from create_private_dir itself, not from umask
// narrowing.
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
  // Each case keeps only owner bits that were already set. 02755 becomes 02700, so setgid
  // survives, and 0555 becomes 0500, so no owner write bit is added.
  for (const auto& c : {Case{"wide", 0777, 0700}, Case{"shared", 02755, 02700}, Case{"readonly", 0555, 0500},
                        Case{"private", 0700, 0700}}) {
    fs::create_directories(dir_ / c.name);
    ::chmod((dir_ / c.name).c_str(), c.before);
    EXPECT_TRUE(create_private_dir(dir_ / c.name).has_value()) << c.name;
    EXPECT_EQ(mode_of(dir_ / c.name), c.after) << c.name;
  }
}

TEST_F(AtomicWrite, PrivateFolderFollowsTheUsersLinkToAFolderAndRefusesTheRest) {
  // Another user's folder: as the superuser, give one away; otherwise the root folder is one.
  fs::path theirs = dir_ / "theirs";
  // Only the superuser can chown a folder to another user id; an ordinary user uses "/", which
  // belongs to root.
  if (::geteuid() == 0) {
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0755);
    ASSERT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);
  } else {
    theirs = "/";
  }
  // The mode is recorded first so the test can show that refusing this folder did not narrow it.
  const mode_t theirs_mode = mode_of(theirs);
  fs::create_directories(dir_ / "mine");
  ::chmod((dir_ / "mine").c_str(), 0755);
  std::ofstream(dir_ / "file") << "x";
  fs::create_directory_symlink(dir_ / "mine", dir_ / "link");
  fs::create_symlink(dir_ / "file", dir_ / "link-to-file");
  fs::create_symlink(dir_ / "missing", dir_ / "dangling");
  fs::create_directory_symlink(theirs, dir_ / "link-to-theirs");

  // A link to the user's own folder is the folder, narrowed like any other.
  ASSERT_TRUE(create_private_dir(dir_ / "link").has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(mode_of(dir_ / "mine"), 0700u);

  struct Case {
    fs::path path;
    std::error_code refusal;
    const char* message;
  };
  // A path running through a regular file fails with a plain ENOTDIR, not a PathRefusal, so its
  // message is not checked.
  const std::error_code not_a_directory = std::make_error_code(std::errc::not_a_directory);
  for (const auto& c : {
           Case{dir_ / "link-to-file", PathRefusal::LinkToNoFolder,
                "a symbolic link to something that is not a folder is in the folder's place"},
           Case{dir_ / "dangling", PathRefusal::LinkToNoFolder,
                "a symbolic link to something that is not a folder is in the folder's place"},
           Case{dir_ / "file", PathRefusal::NotAFolder, "something that is not a folder is in its place"},
           Case{dir_ / "file" / "below", not_a_directory, nullptr},
           Case{theirs, PathRefusal::OtherOwner, "the folder belongs to another user"},
           Case{dir_ / "link-to-theirs", PathRefusal::OtherOwner, "the folder belongs to another user"},
       }) {
    auto made = create_private_dir(c.path);
    ASSERT_FALSE(made.has_value()) << c.path;
    EXPECT_EQ(made.error(), c.refusal) << c.path << ": " << made.error().message();
    if (c.message) {
      EXPECT_EQ(made.error().message(), c.message) << c.path;
    }
  }
  // Refusals also map onto io_error_kind texts: NotAFolder reads as "not a directory" and
  // OtherOwner as "permission denied".
  EXPECT_EQ(io_error_kind(create_private_dir(dir_ / "file").error()), "not a directory");
  EXPECT_EQ(io_error_kind(create_private_dir(theirs).error()), "permission denied");
  // Nothing refused was changed: the dangling link stays dangling, the other user's folder keeps its mode.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(mode_of(theirs), theirs_mode);

  // A link that another user put in a shared folder is not followed, even to a folder of ours.
  if (::geteuid() != 0) GTEST_SKIP() << "only the superuser can give a link away";
  fs::create_directories(dir_ / "ours");
  ::chmod((dir_ / "ours").c_str(), 0755);
  fs::create_directory_symlink(dir_ / "ours", dir_ / "planted");
  // lchown changes the link's own owner, not its target's, so "ours" still belongs to the test
  // user.
  ASSERT_EQ(::lchown((dir_ / "planted").c_str(), 54321, 54321), 0);
  // The link points at one of our own folders, yet it must be refused because the link itself
  // belongs to another user, and "ours" keeps 0755.
  auto planted = create_private_dir(dir_ / "planted");
  ASSERT_FALSE(planted.has_value());
  EXPECT_EQ(planted.error(), PathRefusal::OtherUsersLink);
  EXPECT_EQ(planted.error().message(), "a symbolic link of another user is in the folder's place");
  EXPECT_EQ(mode_of(dir_ / "ours"), 0755u);
}

// Four writers put 4096 copies of their own letter into one path five times each. A torn or mixed
// write would show up as a second letter in the final content.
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

// Both readers get a limit of 100 bytes. Exactly 100 is accepted, 101 fails with EFBIG, and a
// folder, a FIFO or a missing name is refused.
TEST_F(AtomicWrite, ABoundedReadTakesSmallFilesAndRefusesTheRest) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""}, {"small", "{}"}, {"exact", std::string(100, 'x')}, {"over", std::string(101, 'x')}};
  for (const auto& [name, bytes] : files) ASSERT_TRUE(write_file_atomically(dir_ / name, bytes));
  fs::create_symlink(dir_ / "small", dir_ / "link");

  using Reader = std::expected<std::string, std::error_code> (*)(const fs::path&, size_t);
  // Both readers share one signature, so each check in the loop runs once against each function.
  for (const auto& [name, read] : {std::pair<const char*, Reader>{"any file", read_file_at_most},
                                   std::pair<const char*, Reader>{"data file", read_data_file}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(dir_ / "empty", 100), std::string());
    EXPECT_EQ(read(dir_ / "small", 100), std::string("{}"));
    EXPECT_EQ(read(dir_ / "exact", 100), std::string(100, 'x'));
    const std::vector<std::pair<fs::path, std::error_code>> refused = {
        {dir_ / "over", std::make_error_code(std::errc::file_too_large)},
        {dir_ / "folder", std::make_error_code(std::errc::is_a_directory)},
        {fifo, PathRefusal::NotARegularFile},
        {dir_ / "missing", std::make_error_code(std::errc::no_such_file_or_directory)}};
    for (const auto& [path, error] : refused) {
      // Opening a FIFO to read waits for a writer unless told not to.
      auto outcome = std::make_shared<std::expected<std::string, std::error_code>>();
      ASSERT_TRUE(returns_within([outcome, read, path = path] { *outcome = read(path, 100); })) << path;
      ASSERT_FALSE(*outcome) << path;
      EXPECT_EQ(outcome->error(), error) << path;
    }
  }
  // Only a data file's reader refuses a link at the name.
  EXPECT_EQ(read_file_at_most(dir_ / "link", 100), std::string("{}"));
  // read_data_file refuses a link at the name with PathRefusal::SymbolicLink, which io_error_kind
  // reports as a loop or indirection error (ELOOP).
  auto through_link = read_data_file(dir_ / "link", 100);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), PathRefusal::SymbolicLink);
  EXPECT_EQ(through_link.error().message(), "a symbolic link is in the file's place");
  EXPECT_EQ(io_error_kind(through_link.error()), "filesystem loop or indirection limit (e.g. symlink loop)");
}

// What can stand at a data file's name, made in `dir` under `name`; `notes`
// is another file of the user's that must never be written through it.
enum class InPlace { Nothing, OwnFile, LinkToNotes, DanglingLink, Fifo, HardLinkToNotes, Socket };

// Puts the chosen kind of entry at path. An ASSERT failure here returns only from this helper, and
// gtest then records the fatal failure for the test.
void put_in_place(InPlace what, const fs::path& path, const fs::path& notes) {
  switch (what) {
    case InPlace::Nothing: break;
    case InPlace::OwnFile: std::ofstream(path) << "old;"; break;
    case InPlace::LinkToNotes: fs::create_symlink(notes, path); break;
    // The target "<path>.missing" is never created, so the link stays dangling; the test later
    // checks that writing did not create it.
    case InPlace::DanglingLink: fs::create_symlink(path.string() + ".missing", path); break;
    case InPlace::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
    case InPlace::HardLinkToNotes: fs::create_hard_link(notes, path); break;
    // bind creates the socket file at the path; closing the descriptor leaves that file in place.
    // snprintf cuts the path to fit sun_path, so the scratch path must be short enough.
    case InPlace::Socket: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);
      break;
    }
  }
}

// For each thing that can stand at the name, both write_data_file and an append must leave a
// regular file with one link whose content matches. The notes file must never change. Only a file
// of our own is appended to; anything else is replaced.
TEST_F(AtomicWrite, DataFileWritersReplaceWhatIsNotTheirFileAndNeverWriteThroughIt) {
  const fs::path notes = dir_ / "notes.txt";
  struct Case {
    const char* name;
    InPlace what;
    const char* appended;  // the content after an append of "new"
  };
  const Case cases[] = {
      {"nothing", InPlace::Nothing, "new"},
      {"own file", InPlace::OwnFile, "old;new"},
      {"link to notes", InPlace::LinkToNotes, "new"},
      {"dangling link", InPlace::DanglingLink, "new"},
      {"fifo", InPlace::Fifo, "new"},
      {"hard link to notes", InPlace::HardLinkToNotes, "new"},
      {"socket", InPlace::Socket, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The notes are rewritten each round, so a case that wrote through them cannot hide in later
    // cases.
    std::ofstream(notes, std::ios::trunc) << "the user's notes";
    const fs::path written = dir_ / "written", appended = dir_ / "appended";
    put_in_place(c.what, written, notes);
    put_in_place(c.what, appended, notes);

    auto write_outcome = std::make_shared<std::expected<void, std::error_code>>();
    // A FIFO at the name could block an open, so both operations run under returns_within with
    // results kept in shared pointers.
    ASSERT_TRUE(returns_within([write_outcome, written] { *write_outcome = write_data_file(written, "new"); }));
    ASSERT_TRUE(*write_outcome) << write_outcome->error().message();
    auto append_outcome = std::make_shared<std::expected<void, std::error_code>>();
    ASSERT_TRUE(returns_within([append_outcome, appended] {
      auto fd = open_data_file_for_append(appended);
      if (!fd) {
        *append_outcome = std::unexpected(fd.error());
        return;
      }
      *append_outcome = write_all(*fd, "new");
      ::close(*fd);
    }));
    ASSERT_TRUE(*append_outcome) << append_outcome->error().message();

    EXPECT_EQ(read_file(notes).value(), "the user's notes");
    for (const auto& [path, content] : {std::pair<fs::path, std::string>{written, "new"}, {appended, c.appended}}) {
      EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular) << path;
      // One link shows that a hard link to the notes was replaced rather than written through.
      EXPECT_EQ(fs::hard_link_count(path), 1u) << path;
      EXPECT_EQ(read_file(path).value(), content) << path;
      // An existing own file keeps whatever mode it had; every entry that was replaced must come
      // out 0600.
      if (c.what != InPlace::OwnFile) {
        EXPECT_EQ(mode_of(path), 0600u) << path;
      }
      EXPECT_FALSE(fs::exists(path.string() + ".missing")) << "a dangling link's target is not made";
      // Removing both names lets the next case start with nothing in place.
      fs::remove(path);
    }
  }
  // A longer file is truncated, not overwritten in part.
  ASSERT_TRUE(write_data_file(dir_ / "shrinks", "a longer content"));
  ASSERT_TRUE(write_data_file(dir_ / "shrinks", "short"));
  EXPECT_EQ(read_file(dir_ / "shrinks").value(), "short");

  // A folder at the name is no file of ours to remove.
  fs::create_directories(dir_ / "folder" / "child");
  // A folder at the name fails with "is a directory" for both writing and appending, and its child
  // is left untouched.
  auto into_folder = write_data_file(dir_ / "folder", "new");
  ASSERT_FALSE(into_folder);
  EXPECT_EQ(io_error_kind(into_folder.error()), "is a directory");
  EXPECT_FALSE(open_data_file_for_append(dir_ / "folder"));
  EXPECT_TRUE(fs::is_directory(dir_ / "folder" / "child"));
}

// io_error_kind gives short lower-case texts for common errno values wrapped in the generic
// category.
TEST(IoErrorKind, ShortLowerCaseDescriptions) {
  const std::pair<int, const char*> cases[] = {{EACCES, "permission denied"},
                                               {ENOSPC, "no storage space"},
                                               {ENOENT, "entity not found"},
                                               {EISDIR, "is a directory"}};
  for (auto [code, text] : cases) EXPECT_EQ(io_error_kind({code, std::generic_category()}), text);
}

}  // namespace
}  // namespace ov::core
