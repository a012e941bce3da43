// mockdev-cfg: the simulation driver's tag table without the GUI. Turns
// "mocktags" CSV files into the configuration blob the acquisition program
// stores for a mockdev device, and back.
//
//   mockdev-cfg [--utf8] example FILE
//   mockdev-cfg [--utf8] import CSV... BLOB
//   mockdev-cfg [--utf8] export BLOB CSV
//   mockdev-cfg [--utf8] list BLOB

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/mockdev/mock_csv.h"
#include "drivers/mockdev/mockdev_obj.h"
#include "platform/core/gbk.h"
#include "platform/core/mem_file.h"

namespace {

using mockdev::CsvResult;
using mockdev::MockTagCsvFile;
using mockdev::MockTagTable;

// Largest blob the program reads.
constexpr size_t kMaxBlobBytes = size_t{256} << 20;

int Usage() {
  std::fprintf(stderr,
               "usage: mockdev-cfg [--utf8] example FILE\n"
               "       mockdev-cfg [--utf8] import CSV... BLOB\n"
               "       mockdev-cfg [--utf8] export BLOB CSV\n"
               "       mockdev-cfg [--utf8] list BLOB\n"
               "CSV files are GBK unless --utf8 is given; BLOB is the driver's configuration.\n");
  return 2;
}

int Fail(const std::string& path, CsvResult r) {
  std::fprintf(stderr, "mockdev-cfg: %s: %s\n", path.c_str(), mockdev::CsvResultText(r));
  return 1;
}

// The blob through the driver object's own Serialize, so the file is what
// the driver reads and writes.
bool LoadBlob(const std::string& path, mockdev::CMockdevObj& obj) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (!plat::ReadFileBytes(path, bytes, &error, kMaxBlobBytes)) {
    std::fprintf(stderr, "mockdev-cfg: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  int32_t magic = 0;
  if (bytes.size() >= sizeof(magic)) std::memcpy(&magic, bytes.data(), sizeof(magic));
  if (magic != mockdev::kMockCfgMagic) {
    std::fprintf(stderr, "mockdev-cfg: %s: not a mockdev configuration\n", path.c_str());
    return false;
  }
  obj.LoadConfig(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, nullptr, nullptr);
  return true;
}

bool SaveBlob(const std::string& path, mockdev::CMockdevObj& obj) {
  int size = 0;
  obj.GetConfigSize(&size);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  int len = 0;
  std::string error;
  if (obj.GetConfigData(bytes.data(), size, &len) != 0 || len != size ||
      !plat::WriteFileBytes(path, bytes, &error)) {
    std::fprintf(stderr, "mockdev-cfg: %s: %s\n", path.c_str(), mockdev::CsvResultText(CsvResult::kCannotWrite));
    return false;
  }
  return true;
}

QelTime NoClock() { return 0; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool utf8 = false;
  if (!args.empty() && args[0] == "--utf8") {
    utf8 = true;
    args.erase(args.begin());
  }
  if (args.empty()) return Usage();
  const std::string cmd = args[0];
  mockdev::CMockdevObj obj(&NoClock);

  if (cmd == "example" && args.size() == 2) {
    const CsvResult r = MockTagCsvFile::WriteExample(args[1], utf8);
    return r == CsvResult::kOk ? 0 : Fail(args[1], r);
  }
  if (cmd == "import" && args.size() >= 3) {
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      int lines = 0;
      const int before = obj.Table().GetCount();
      const CsvResult r = MockTagCsvFile::Import(args[i], obj.Table(), utf8, &lines);
      if (r != CsvResult::kOk) return Fail(args[i], r);
      std::printf("%s: %d lines, %d tags added\n", args[i].c_str(), lines, obj.Table().GetCount() - before);
    }
    return SaveBlob(args.back(), obj) ? 0 : 1;
  }
  if (cmd == "export" && args.size() == 3) {
    if (!LoadBlob(args[1], obj)) return 1;
    const CsvResult r = MockTagCsvFile::Export(args[2], obj.Table(), utf8);
    return r == CsvResult::kOk ? 0 : Fail(args[2], r);
  }
  if (cmd == "list" && args.size() == 2) {
    if (!LoadBlob(args[1], obj)) return 1;
    const MockTagTable& table = obj.Table();
    for (int i = 0; i < table.GetCount(); ++i) {
      std::string row;
      for (int c = 0; c < mockdev::CTagItem::kColumns; ++c) {
        if (c) row += '\t';
        row += table.GetAt(i)->CellText(c);
      }
      if (utf8) row = plat::GbkToUtf8(row);
      std::printf("%s\n", row.c_str());
    }
    return 0;
  }
  return Usage();
}
