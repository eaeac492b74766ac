// Replays a fuzz target's seed corpus as ordinary test cases, so every build
// checks that the inputs found so far still pass. The target is the usual
// libFuzzer entry point; scripts/fuzz builds the same file under libFuzzer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

class ReplayOne : public testing::Test {
 public:
  explicit ReplayOne(std::filesystem::path file) : file_(std::move(file)) {}
  void TestBody() override {
    std::ifstream in(file_, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << file_;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc != 2) {
    fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path corpus = argv[1];
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(corpus, ec))
    if (entry.is_regular_file()) files.push_back(entry.path());
  if (ec || files.empty()) {
    fprintf(stderr, "no seed inputs in %s\n", corpus.c_str());
    return 1;
  }
  std::sort(files.begin(), files.end());
  // The empty input is always worth a run.
  testing::RegisterTest("Replay", "EmptyInput", nullptr, nullptr, __FILE__, __LINE__, []() -> testing::Test* {
    struct Empty : testing::Test {
      void TestBody() override { EXPECT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0); }
    };
    return new Empty;
  });
  for (const auto& f : files) {
    const std::string name = f.filename().string();
    testing::RegisterTest("Replay", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                          [f]() -> testing::Test* { return new ReplayOne(f); });
  }
  return RUN_ALL_TESTS();
}
