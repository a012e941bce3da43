// mockdev-cfg: the simulation driver's tag table without the GUI. Turns
// "mocktags" CSV files into the configuration blob the acquisition program
// stores for a mockdev device, and back.
//
//   mockdev-cfg [--utf8] example FILE
//   mockdev-cfg [--utf8] import CSV... BLOB
//   mockdev-cfg [--utf8] export BLOB CSV
//   mockdev-cfg [--utf8] list BLOB
//   mockdev-cfg --help | --version

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/cli.h"
#include "drivers/mockdev/mock_csv.h"
#include "drivers/mockdev/mockdev_obj.h"
#include "common/gbk.h"
#include "common/file_io.h"

namespace {

using mockdev::CsvResult;
using mockdev::MockTagCsvFile;
using mockdev::MockTagTable;

// Largest blob the program reads.
constexpr size_t kMaxBlobBytes = size_t{256} << 20;

constexpr const char* kProg = "mockdev-cfg";
constexpr const char* kUsage =
    "usage: mockdev-cfg [--utf8] example FILE\n"
    "       mockdev-cfg [--utf8] import CSV... BLOB\n"
    "       mockdev-cfg [--utf8] export BLOB CSV\n"
    "       mockdev-cfg [--utf8] list BLOB\n"
    "       mockdev-cfg --help | --version\n"
    "CSV files are GBK unless --utf8 is given; BLOB is the driver's configuration.\n"
    "A file written is never one of the files read.\n";

// The output must not be one of the inputs: it would be replaced before
// (or while) it is read.
bool OutputIsInput(const std::string& out, const std::vector<std::string>& inputs) {
  // Equal spelling is enough; SameFile is asked about paths that are written differently.
  for (const std::string& in : inputs)
    if (in == out || plat::SameFile(in, out)) return true;
  return false;
}

// Returns the exit code 1, so that main can report and leave in one statement.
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
  // A file shorter than the magic leaves it 0 and is not read past its end. The copy also avoids
  // reading an int32 through a byte pointer.
  if (bytes.size() >= sizeof(magic)) std::memcpy(&magic, bytes.data(), sizeof(magic));
  if (magic != mockdev::kMockCfgMagic) {
    std::fprintf(stderr, "mockdev-cfg: %s: not a mockdev configuration\n", path.c_str());
    return false;
  }
  // The result of LoadConfig is not looked at, so the magic test above is what turns a foreign
  // file into an error message.
  obj.LoadConfig(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, nullptr, nullptr);
  return true;
}

bool SaveBlob(const std::string& path, mockdev::CMockdevObj& obj) {
  // The size is asked first and the buffer made exactly that large. The file is written only if
  // GetConfigData succeeds and fills all of it, because the conditions below are tested in order
  // and the write comes last.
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

// The driver object is built with a clock function. This program only moves tags in and out of its
// table, so a fixed time will do.
QelTime NoClock() { return 0; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  bool utf8 = false;
  // A pass of its own, so help and version win wherever they stand, even after an unknown option.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (qelcli::IsHelp(a)) return qelcli::PrintHelp(kUsage);
    if (qelcli::IsVersion(a)) return qelcli::PrintVersion(kProg);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Accepted at any position, before or after the command. A lone "-" is not an option and is
    // kept as an argument.
    if (a == "--utf8") utf8 = true;
    else if (a.size() > 1 && a[0] == '-') return qelcli::UnknownOption(kProg, a, kUsage);
    else args.push_back(a);
  }
  if (args.empty()) return qelcli::UsageError(kProg, "a command is needed", kUsage);
  const std::string cmd = args[0];
  // The counts include the command itself, so import needs at least 3: the word, one CSV and the
  // blob.
  const bool known = (cmd == "example" && args.size() == 2) || (cmd == "import" && args.size() >= 3) ||
                     (cmd == "export" && args.size() == 3) || (cmd == "list" && args.size() == 2);
  if (!known) return qelcli::UsageError(kProg, "unknown command or wrong arguments: '" + cmd + "'", kUsage);
  // The inputs are what lies between the command and the last argument: "import a.csv b.csv out"
  // checks out against a.csv and b.csv. This must happen before any file is opened for writing.
  if (cmd == "import" && OutputIsInput(args.back(), std::vector<std::string>(args.begin() + 1, args.end() - 1)))
    return qelcli::UsageError(kProg, "the output " + args.back() + " is also an input", kUsage);
  if (cmd == "export" && OutputIsInput(args[2], {args[1]}))
    return qelcli::UsageError(kProg, "the output " + args[2] + " is also the input", kUsage);
  // import fills this new object and does not load a blob that already exists at the output path,
  // so the old contents are replaced, not extended.
  mockdev::CMockdevObj obj(&NoClock);

  if (cmd == "example" && args.size() == 2) {
    const CsvResult r = MockTagCsvFile::WriteExample(args[1], utf8);
    return r == CsvResult::kOk ? 0 : Fail(args[1], r);
  }
  if (cmd == "import" && args.size() >= 3) {
    // The last argument is the output and is left out. All files go into one table, so when two of
    // them define the same name the tag from the earlier file stays.
    for (size_t i = 1; i + 1 < args.size(); ++i) {
      int lines = 0;
      // Taken per file to tell added tags from lines read: five lines of which two repeat known
      // names print "5 lines, 3 tags added".
      const int before = obj.Table().GetCount();
      const CsvResult r = MockTagCsvFile::Import(args[i], obj.Table(), utf8, &lines);
      // The first bad file ends the run before SaveBlob, so an existing blob is not replaced by a
      // partial import.
      if (r != CsvResult::kOk) return Fail(args[i], r);
      std::printf("%s: %d lines, %d tags added\n", args[i].c_str(), lines, obj.Table().GetCount() - before);
    }
    return SaveBlob(args.back(), obj) ? 0 : 1;
  }
  if (cmd == "export" && args.size() == 3) {
    if (!LoadBlob(args[1], obj)) return 1;
    // A blob without tags ends in kNoTags: the message is printed, the exit code is 1 and no CSV
    // is written.
    const CsvResult r = MockTagCsvFile::Export(args[2], obj.Table(), utf8);
    return r == CsvResult::kOk ? 0 : Fail(args[2], r);
  }
  if (cmd == "list" && args.size() == 2) {
    if (!LoadBlob(args[1], obj)) return 1;
    const MockTagTable& table = obj.Table();
    for (int i = 0; i < table.GetCount(); ++i) {
      std::string row;
      // The same columns in the same order as the CSV, but separated by tabs and without heading
      // lines.
      for (int c = 0; c < mockdev::CTagItem::kColumns; ++c) {
        if (c) row += '\t';
        row += table.GetAt(i)->CellText(c);
      }
      // The table holds GBK, so without --utf8 the row is printed in GBK bytes.
      if (utf8) row = plat::GbkToUtf8(row);
      std::printf("%s\n", row.c_str());
    }
    return 0;
  }
  // Catches a command that is accepted by the test for known ones but has no branch here.
  return qelcli::UsageError(kProg, "unknown command '" + cmd + "'", kUsage);
}
