/*
 * Tests TreeWriter and copy_tree on a real temporary folder, each test starting from an empty
 * `root` that the fixture makes inside it. One test writes a tree directly and checks the modes
 * given at finish. One offers paths that step through links, files or invalid components and
 * expects refusals. Another copies a source tree and compares the flushed descriptors, by device
 * and inode, with what ends up below the root. The last watches a FIFO and a socket with inotify
 * to show that the copy refuses them without opening either.
 */
#include "ov-core/file_tree.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>

#include "ov-core/files.h"
#include "ov-core/testing/temp_dir.h"

namespace ov::core {
namespace {

namespace fs = std::filesystem;
using Path = std::vector<std::string>;

class FileTree : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(root); }
  // Locked folders are opened up first, so the temporary folder can go.
  void TearDown() override {
    // Each folder is reopened as the iterator reaches it, before it descends, so a 0555 folder can
    // be listed and its contents removed later; links are skipped because chmod would change the
    // folder a link points at, such as "outside".
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
  }

  // lstat reports a link's own mode rather than its target's, and the mask drops the type bits, so
  // a folder of 040555 gives 0555.
  static uint32_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // A failed ASSERT here ends only this helper, not the calling test.
  static void write_file(TreeWriter& writer, const Path& path, std::string_view text, uint32_t mode) {
    auto file = writer.create_file(path);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(write_all(file->get(), text));
    ASSERT_TRUE(writer.finish_file(std::move(*file), mode));
  }
  // The identities of every folder and file below `top`, `top` included.
  static std::set<std::pair<dev_t, ino_t>> written_below(const fs::path& top) {
    std::set<std::pair<dev_t, ino_t>> out;
    const auto add = [&](const fs::path& p) {
      struct stat st {};
      // Links are left out because the writer has no descriptor of a link to flush, and lstat
      // keeps a link from standing in for its target.
      if (::lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) out.emplace(st.st_dev, st.st_ino);
    };
    add(top);
    for (const auto& e : fs::recursive_directory_iterator(top)) add(e.path());
    return out;
  }

  testing::TempDir temp{"ov-tree"};
  const fs::path dir = temp.path();
  const fs::path root = dir / "root";
};

TEST_F(FileTree, WritesFoldersFilesAndLinksAndGivesFoldersTheirModesAtTheEnd) {
  auto writer = TreeWriter::open(root);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->make_folder({}, 0750));
  ASSERT_TRUE(writer->make_folder(Path{"Locked"}, 0555));
  write_file(*writer, {"Locked", "inside"}, "written after its folder", 0640);
  // Neither "Implied" nor "deep" is made explicitly, so both get implied_folder_mode, 0755, which
  // the checks below expect.
  write_file(*writer, {"Implied", "deep", "file"}, "x", 0755);
  ASSERT_TRUE(writer->make_link(Path{"Implied", "up"}, "../Locked"));
  // Entries of one folder may come back after another's.
  write_file(*writer, {"Locked", "later"}, "y", 0600);
  // Asked for 0555 but still 0700, which is why "later" could be written into it after "inside".
  EXPECT_EQ(mode_of(root / "Locked"), 0700u) << "private while being filled";
  ASSERT_TRUE(writer->finish());

  EXPECT_EQ(mode_of(root), 0750u);
  EXPECT_EQ(mode_of(root / "Locked"), 0555u);
  EXPECT_EQ(mode_of(root / "Implied"), 0755u);
  EXPECT_EQ(mode_of(root / "Implied/deep"), 0755u);
  EXPECT_EQ(mode_of(root / "Locked/inside"), 0640u);
  EXPECT_EQ(mode_of(root / "Implied/deep/file"), 0755u);
  EXPECT_EQ(read_file(root / "Locked/later").value_or(""), "y");
  EXPECT_EQ(fs::read_symlink(root / "Implied/up"), "../Locked");
  EXPECT_FALSE(writer->make_folder(Path{"more"}, 0755)) << "a finished writer takes nothing more";
}

TEST_F(FileTree, NeverWritesThroughALinkOrOverAnExistingNameOrOutsideTheRoot) {
  const auto outside = dir / "outside";
  fs::create_directory(outside);
  // Something else put a link in the tree before the writer got there.
  fs::create_directory_symlink(outside, root / "planted");
  auto writer = TreeWriter::open(root);
  ASSERT_TRUE(writer);
  // The writer's own link counts as an existing name too: the cases below expect a step through it
  // to fail just as one through "planted" does.
  ASSERT_TRUE(writer->make_link(Path{"own"}, "../outside"));
  write_file(*writer, {"file"}, "x", 0644);

  struct Case {
    const char* name;
    Path path;
    std::errc error;
  };
  const Case cases[] = {
      {"through a planted link", {"planted", "x"}, std::errc::file_exists},
      {"through its own link", {"own", "x"}, std::errc::file_exists},
      {"into a file", {"file", "x"}, std::errc::file_exists},
      {"over a file", {"file"}, std::errc::file_exists},
      {"over a link", {"own"}, std::errc::file_exists},
      {"up", {"..", "x"}, std::errc::invalid_argument},
      {"here", {".", "x"}, std::errc::invalid_argument},
      {"empty", {"", "x"}, std::errc::invalid_argument},
      {"slash", {"a/b"}, std::errc::invalid_argument},
      {"nothing", {}, std::errc::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = writer->create_file(c.path);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.error) << file.error().message();
    // The empty path is skipped here because make_folder takes it as the root and would succeed.
    if (!c.path.empty()) {
      auto folder = writer->make_folder(c.path, 0755);
      EXPECT_FALSE(folder);
    }
  }
  // Nothing reached "outside" through either link.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(TreeWriter::open(root / "planted")) << "the root itself is never a link";
}

TEST_F(FileTree, CopiesATreeAsItIsAndFlushesAllOfIt) {
  const auto source = dir / "Source.app";
  fs::create_directories(source / "Contents/MacOS");
  fs::create_directories(source / "Contents/Frameworks/Kit.framework/Versions/A");
  ASSERT_TRUE(write_file_atomically(source / "Contents/MacOS/orvane", "#!/bin/sh\n"));
  ::chmod((source / "Contents/MacOS/orvane").c_str(), 0755);
  ASSERT_TRUE(write_file_atomically(source / "Contents/private", "p"));
  ::chmod((source / "Contents/private").c_str(), 0600);
  ASSERT_EQ(::setxattr((source / "Contents/private").c_str(), "user.kept", "1", 1, 0), 0);
  fs::create_symlink("A", source / "Contents/Frameworks/Kit.framework/Versions/Current");
  // A link out of the tree is copied as a link, never followed.
  fs::create_directory_symlink(dir, source / "Contents/escape");
  ::chmod((source / "Contents/Frameworks").c_str(), 0555);

  std::set<std::pair<dev_t, ino_t>> flushed;
  // Records the identity of each descriptor just before it is flushed, to compare with what is
  // below the root afterwards.
  auto writer = TreeWriter::open(root, [&](int fd) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    flushed.emplace(st.st_dev, st.st_ino);
  });
  ASSERT_TRUE(writer);
  ASSERT_TRUE(copy_tree(source, *writer));
  ASSERT_TRUE(writer->finish());

  EXPECT_EQ(read_file(root / "Contents/MacOS/orvane").value_or(""), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(root / "Contents/MacOS/orvane"), 0755u);
  EXPECT_EQ(mode_of(root / "Contents/private"), 0600u);
  EXPECT_EQ(mode_of(root / "Contents/Frameworks"), 0555u);
  char value[8];
  EXPECT_EQ(::getxattr((root / "Contents/private").c_str(), "user.kept", value, sizeof value), 1);
  EXPECT_EQ(fs::read_symlink(root / "Contents/Frameworks/Kit.framework/Versions/Current"), "A");
  EXPECT_EQ(fs::read_symlink(root / "Contents/escape"), dir);
  // Equal sets mean every folder and file written was flushed and nothing outside them was.
  EXPECT_EQ(flushed, written_below(root));
  // Root, Contents, MacOS, Frameworks, Kit.framework, Versions and A make 7, plus orvane and
  // private; the two links are neither flushed nor counted.
  EXPECT_EQ(flushed.size(), 9u) << "the root, 6 folders and 2 files";
}

TEST_F(FileTree, ACopyRefusesAFifoOrASocketWithoutOpeningIt) {
  const auto source = dir / "Source.app";
  fs::create_directories(source / "Contents");
  ASSERT_TRUE(write_file_atomically(source / "Contents/notes", "n"));
  const auto fifo = source / "Contents/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const auto socket_path = source / "Contents/socket";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

  for (const fs::path& special : {fifo, socket_path}) {
    SCOPED_TRACE(special.filename().string());
    // Each round starts from an empty root, since the previous round's copy left entries there
    // that create_file would refuse as existing names.
    fs::remove_all(root);
    fs::create_directory(root);
    // Non-blocking, so the read below fails with no event queued instead of waiting; any IN_OPEN
    // event would make it succeed.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, special.c_str(), IN_OPEN), 0);
    // Only the special entry stays beside the file.
    const auto other = special == fifo ? socket_path : fifo;
    const auto aside = dir / "aside";
    fs::rename(other, aside);

    auto writer = TreeWriter::open(root);
    ASSERT_TRUE(writer);
    auto copied = copy_tree(source, *writer);
    // Put back before the assertions, so a failed one still leaves the source whole for the next
    // round.
    fs::rename(aside, other);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), std::errc::not_supported);
    inotify_event events[4];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "the copy opened it";
    ::close(watch);
  }
  ::close(sock);
}

}  // namespace
}  // namespace ov::core
