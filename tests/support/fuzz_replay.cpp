// Replays fuzz inputs through a fuzz target's entry point, one test per file: the committed
// seeds (fuzz/corpus/<target>) and the reproducers of faults found so far
// (fuzz/regressions/<target>, each named after what broke). Built with every test build that
// has no fuzz targets (the fuzz run replays them there); a target signals a broken property by
// aborting.
//
// kFuzzReplayTarget, defined beside each executable's list of inputs, names the target;
// QM_SOURCE_DIR is the source tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern const char kFuzzReplayTarget[];

namespace {

namespace fs = std::filesystem;

class Replay : public ::testing::Test {
 public:
  explicit Replay(fs::path file) : file_(std::move(file)) {}
  void TestBody() override {
    std::ifstream in(file_, std::ios::binary);
    ASSERT_TRUE(in) << file_;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Should the target abort, this line names the input.
    std::fprintf(stderr, "replaying %s\n", file_.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }

 private:
  fs::path file_;
};

std::vector<fs::path> Inputs(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string().front() != '.') out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Test names keep to letters, digits and "_".
std::string TestName(const fs::path& p) {
  std::string s = p.filename().string();
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  const fs::path root = fs::path(QM_SOURCE_DIR) / "fuzz";
  for (const char* kind : {"corpus", "regressions"}) {
    for (const fs::path& file : Inputs(root / kind / kFuzzReplayTarget)) {
      ::testing::RegisterTest(kind, TestName(file).c_str(), nullptr, nullptr, __FILE__, __LINE__,
                              [file]() -> ::testing::Test* { return new Replay(file); });
    }
  }
  return RUN_ALL_TESTS();
}
