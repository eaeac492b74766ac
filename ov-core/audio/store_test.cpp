/*
 * Checks the recording store against real temporary folders: accepted and rejected id forms, id
 * generation with a fixed random source, the exact WAV header bytes, file and folder modes after a
 * save, and the logged and silent failure paths of save, prune, delete and read. TempDir gives
 * each test its own folder and removes it afterwards, while touch, names_in and mode_of set it up
 * and inspect it. Log lines are matched through LogCapture by their E-AUD codes and error kinds,
 * and the permission cases are skipped for the superuser.
 */
#include "ov-core/audio/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ov-core/files.h"
#include "ov-core/testing/log_capture.h"

namespace ov::core::audio {
namespace {
namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "ov-store-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable string.
    path_ = ::mkdtemp(templ.data());
  }
  // Owner access to the root is restored first so remove_all can enter it even if a test left it
  // locked.
  ~TempDir() {
    std::error_code ec;
    ::chmod(path_.c_str(), 0700);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so comparisons do not depend on directory order.
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Keeps only the permission bits, e.g. 0600, dropping the file-type bits.
  return st.st_mode & 0777;
}

TEST(RecordingPath, AcceptsOnlyTheIdForm) {
  const fs::path dir = "/data/recordings";
  for (const char* id : {"rec_1_a", "rec_12_0f", "rec_1765000000000_0123456789ab"}) {
    EXPECT_EQ(recording_path(dir, id), dir / (std::string(id) + ".wav")) << id;
  }
  // Rejected: empty time or random part, uppercase hex, a suffix, a sign, a third underscore, a
  // missing part, a wrong prefix case, letters past f and path characters.
  for (const char* id : {"rec__abc", "rec_12_", "rec_12_ABC", "rec_12_abc.wav", "rec_-5_abc", "rec_1_2_3",
                         "rec_1", "", "rec_", "Rec_1_a", "rec_+5_a", "rec_1_../x", "rec_1_a/b", "rec_1_g",
                         "xrec_1_a"}) {
    EXPECT_EQ(recording_path(dir, id), std::nullopt) << id;
  }
}

TEST(NewRecordingId, TimePartIsTheWholeMillisecondAndTheRestIsRandomHex) {
  struct Case {
    double ms;
    std::string prefix;
  };
  // 12.9 floors to 12, the half millisecond is dropped, and NaN and both infinities give time 0.
  const std::vector<Case> cases = {
      {12.9, "rec_12_"},
      {12.0, "rec_12_"},
      {1765432109876.5, "rec_1765432109876_"},
      {std::numeric_limits<double>::quiet_NaN(), "rec_0_"},
      {std::numeric_limits<double>::infinity(), "rec_0_"},
      {-std::numeric_limits<double>::infinity(), "rec_0_"},
  };
  for (const auto& c : cases) {
    auto id = new_recording_id(c.ms);
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(id->starts_with(c.prefix)) << *id;
    const std::string random = id->substr(c.prefix.size());
    EXPECT_EQ(random.size(), 12u) << *id;
    EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    // Every generated id must also be accepted by recording_path.
    EXPECT_TRUE(recording_path("/r", *id).has_value()) << *id;
  }
  // Same time, different random part.
  EXPECT_NE(*new_recording_id(1.0), *new_recording_id(1.0));

  const RandomSource fixed = [](std::span<std::uint8_t> out) -> std::expected<void, std::error_code> {
    // Bytes a0, a1, …; the test expects the id to take the hex of the first six, a0a1a2a3a4a5.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xa0 + i);
    return {};
  };
  EXPECT_EQ(new_recording_id(5, fixed), "rec_5_a0a1a2a3a4a5");
}

TEST(EncodeWav, HeaderDescribes16kMono16Bit) {
  const Bytes wav = encode_wav(Bytes(32000, 0));
  // 32000 bytes of audio plus the 44-byte header.
  ASSERT_EQ(wav.size(), 32044u);
  const Bytes expected_header = {
      'R', 'I', 'F', 'F', 0x24, 0x7d, 0x00, 0x00,  // 32,036
      'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',       //
      16, 0, 0, 0, 1, 0, 1, 0,                      // fmt size, PCM, mono
      0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0,           // 16,000 Hz, 32,000 bytes/s
      2, 0, 16, 0, 'd', 'a', 't', 'a',              // block align, bits
      0x00, 0x7d, 0x00, 0x00,                       // 32,000
  };
  EXPECT_EQ(Bytes(wav.begin(), wav.begin() + 44), expected_header);
  EXPECT_TRUE(std::all_of(wav.begin() + 44, wav.end(), [](std::uint8_t b) { return b == 0; }));

  const Bytes empty = encode_wav({});
  ASSERT_EQ(empty.size(), 44u);
  // With no audio the RIFF size is just 36 and the data size 0.
  EXPECT_EQ(Bytes(empty.begin() + 4, empty.begin() + 8), (Bytes{36, 0, 0, 0}));
  EXPECT_EQ(Bytes(empty.begin() + 40, empty.end()), (Bytes{0, 0, 0, 0}));

  // The audio follows the header unchanged.
  const Bytes audio = {1, 2, 3, 4};
  const Bytes small = encode_wav(audio);
  EXPECT_EQ(Bytes(small.begin() + 44, small.end()), audio);
}

TEST(SaveRecording, WritesAPrivateFileInAPrivateFolder) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data" / "recordings";
  const Bytes audio = {1, 0, 2, 0};
  auto saved = save_recording(dir, 1700000000123.0, audio);
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(saved->id.starts_with("rec_1700000000123_"));
  EXPECT_EQ(saved->path, dir / (saved->id + ".wav"));
  auto content = read_file(saved->path);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(Bytes(content->begin(), content->end()), encode_wav(audio));
  EXPECT_EQ(mode_of(saved->path), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  // After the write the folder holds only the final file.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{saved->id + ".wav"});
}

TEST(SaveRecording, RefusesWithALogLineWhenItCannotSave) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "recordings";
  const RandomSource broken = [](std::span<std::uint8_t>) -> std::expected<void, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::function_not_supported));
  };
  {
    testing::LogCapture logs;
    // A failing random source stops the save before the folder is created.
    EXPECT_EQ(save_recording(dir, 1.0, Bytes{1, 2}, broken).error(), SaveFailure::NoRandomSource);
    EXPECT_EQ(logs.count_containing("[E-AUD-07]"), 1u);
    EXPECT_FALSE(fs::exists(dir));
  }
  {
    testing::LogCapture logs;  // a time stamp before 1970 makes an id the store does not accept
    // -5.0 yields "rec_-5_…", which recording_path rejects, so again no folder appears.
    EXPECT_EQ(save_recording(dir, -5.0, Bytes{1, 2}).error(), SaveFailure::InvalidId);
    EXPECT_EQ(logs.count_containing("Refusing to save recording with invalid id: rec_-5_"), 1u);
    EXPECT_FALSE(fs::exists(dir));
  }
  if (::geteuid() != 0) {  // permissions do not bind the superuser
    testing::LogCapture logs;
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0500);
    EXPECT_EQ(save_recording(dir, 1.0, Bytes{1, 2}).error(), SaveFailure::WriteFailed);
    EXPECT_TRUE(logs.contains("Couldn't save the recording to history: permission denied [E-AUD-07]"));
    ::chmod(dir.c_str(), 0700);
  }
}

TEST(PruneRecordings, DeletesEveryWavFileNotKept) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  // Only an exact lowercase ".wav" suffix on a name not kept is deleted; "x.WAV", "wav" and
  // "notes.txt" stay.
  for (const char* name : {"rec_1_a.wav", "rec_2_b.wav", "other.wav", ".wav", "x.WAV", "notes.txt", "wav"}) {
    touch(dir / name);
  }
  // Only files are recordings: a folder with the suffix stays, even when empty.
  fs::create_directory(dir / "folder.wav");
  testing::LogCapture logs;
  // A kept id with no matching file does no harm.
  const std::vector<std::string> keep = {"rec_2_b", "missing"};
  prune_recordings(dir, keep);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"folder.wav", "notes.txt", "rec_2_b.wav", "wav", "x.WAV"}));

  prune_recordings(dir, {});
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"folder.wav", "notes.txt", "wav", "x.WAV"}));
  // folder.wav fails to unlink once in each of the two prunes.
  EXPECT_EQ(logs.count_containing("folder.wav (is a directory) [E-AUD-11]"), 2u);
}

TEST(PruneRecordings, MissingFolderIsSilentOtherFailuresAreLogged) {
  TempDir tmp;
  testing::LogCapture logs;
  // A missing folder and a missing file are both silent.
  prune_recordings(tmp.path() / "absent", {});
  delete_recording_file(tmp.path() / "absent.wav");
  EXPECT_TRUE(logs.records().empty());

  const fs::path file = tmp.path() / "plain-file";
  touch(file);
  // A regular file cannot be listed as a folder, which is logged once.
  prune_recordings(file, {});
  EXPECT_EQ(logs.count_containing("Could not list saved recordings ("), 1u);
  EXPECT_EQ(logs.count_containing("[E-AUD-10]"), 1u);

  if (::geteuid() != 0) {
    const fs::path locked = tmp.path() / "locked";
    fs::create_directory(locked);
    touch(locked / "rec_1_a.wav");
    touch(locked / "rec_2_b.wav");
    ::chmod(locked.c_str(), 0500);
    // Mode 0500 on the folder makes each unlink fail with permission denied.
    prune_recordings(locked, {});
    // Each failure is logged and the prune goes on with the next file.
    EXPECT_EQ(logs.count_containing("(permission denied) [E-AUD-11]"), 2u);
    ::chmod(locked.c_str(), 0700);
  }
}

TEST(ReadRecording, GivesTheFileUnchangedAndNoneWithoutOne) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  const Bytes wav = encode_wav(Bytes{1, 2, 3, 4});
  ASSERT_TRUE(write_file_atomically(dir / "rec_5_ab.wav", std::string(wav.begin(), wav.end())));
  testing::LogCapture logs;
  EXPECT_EQ(read_recording(dir, "rec_5_ab"), wav);
  // An id of another form never reaches the file system, a missing file is silent.
  touch(dir / "rec_5_AB.wav");
  // The uppercase id is rejected by recording_path even though its file exists.
  EXPECT_EQ(read_recording(dir, "rec_5_AB"), std::nullopt);
  EXPECT_EQ(read_recording(dir, "rec_6_ab"), std::nullopt);
  EXPECT_TRUE(logs.records().empty());

  // Any other failure is a warning with its kind.
  fs::create_directory(dir / "rec_7_ab.wav");
  EXPECT_EQ(read_recording(dir, "rec_7_ab"), std::nullopt);
  EXPECT_EQ(logs.count_containing("Could not read saved recording (is a directory) [E-AUD-09]"), 1u);
}

}  // namespace
}  // namespace ov::core::audio
