// The compiler's example scripts (script/compiler/tests/corpus/*.sc), which the
// script targets make their seeds of.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace qelfuzz {

// (file name, text) of every example script, by name.
inline std::vector<std::pair<std::string, std::string>> ExampleScripts() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : std::filesystem::directory_iterator(QUILLC_CORPUS_DIR)) {
    if (e.path().extension() != ".sc") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(e.path().filename().string(),
                     std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qelfuzz
