// The replay driver of a fuzz target when it is not built for libFuzzer:
// runs the target once over every file named, and every file of every folder
// named (a missing folder holds none). "--seeds DIR" writes the seeds the
// target makes with the suite's own writers into DIR instead.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"

namespace fs = std::filesystem;

namespace {

bool ReplayFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", p.c_str());
    return false;
  }
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return true;
}

int WriteSeeds(const fs::path& dir) {
  qelfuzz::SeedList seeds;
  QelFuzzSeeds(seeds);
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
      return 1;
    }
  }
  std::printf("%zu seeds written to %s\n", seeds.size(), dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--seeds") return WriteSeeds(argv[2]);
  int files = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    const fs::path p(argv[i]);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> names;
      for (const auto& e : fs::directory_iterator(p))
        if (e.is_regular_file()) names.push_back(e.path());
      std::sort(names.begin(), names.end());
      for (const auto& n : names) {
        ok = ReplayFile(n) && ok;
        ++files;
      }
    } else if (fs::exists(p, ec)) {
      ok = ReplayFile(p) && ok;
      ++files;
    }
  }
  std::printf("%d inputs replayed\n", files);
  return ok ? 0 : 1;
}
