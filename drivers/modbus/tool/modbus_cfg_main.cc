// modbus-cfg: the Modbus driver's configuration without the GUI. Builds and
// edits the blob the acquisition program stores for a Modbus device (one
// line: a serial port or a Modbus TCP server, with its slave devices), from
// the device CSV files the configuration dialog imports and exports.
//
//   modbus-cfg example FILE
//   modbus-cfg set BLOB key=value...
//   modbus-cfg import BLOB CSV [--replace]
//   modbus-cfg export BLOB DEVICE CSV
//   modbus-cfg delete BLOB DEVICE
//   modbus-cfg show BLOB
//   modbus-cfg --help | --version
//
// CSV files are GBK, as the dialog reads and writes them; names on the
// command line and everything printed are UTF-8.

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cli.h"
#include "drivers/modbus/mod_cfg.h"
#include "drivers/modbus/mod_csv.h"
#include "platform/core/archive.h"
#include "common/gbk.h"
#include "common/file_io.h"
#include "common/mem_file.h"

namespace {

using modbus::CModBusCfg;

// Both limits come to 67108864 bytes, 64 MiB, and are passed to ReadFileBytes as its size bound.
constexpr size_t kMaxBlobBytes = size_t{64} << 20;
constexpr size_t kMaxCsvBytes = size_t{64} << 20;

constexpr const char* kProg = "modbus-cfg";
constexpr const char* kUsage =
    "usage: modbus-cfg example FILE\n"
    "       modbus-cfg set BLOB key=value...\n"
    "       modbus-cfg import BLOB CSV [--replace]\n"
    "       modbus-cfg export BLOB DEVICE CSV\n"
    "       modbus-cfg delete BLOB DEVICE\n"
    "       modbus-cfg show BLOB\n"
    "       modbus-cfg --help | --version\n"
    "keys of set: mode=rs485|tcp ip=A.B.C.D port=N com=NAME baud=N databits=7|8\n"
    "             parity=none|odd|even|mark|space stopbits=1|1.5|2 crc=0|1 timeout=100..1000\n"
    "set and import create BLOB when it does not exist; a CSV file is never the BLOB.\n";

// Returns 1 so that a command can end with it as the exit status. Functions returning bool follow
// the call with ", false", because the 1 would convert to true.
int Error(const std::string& text) {
  std::fprintf(stderr, "modbus-cfg: %s\n", text.c_str());
  return 1;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Loads the whole blob; a damaged one is refused rather than rewritten with
// the devices it lost.
bool LoadBlob(const std::string& path, CModBusCfg& cfg, bool mayBeMissing) {
  // A missing file leaves cfg as the caller built it, so set and import start from a default
  // configuration and create the file when they save.
  if (mayBeMissing && !Exists(path)) return true;
  std::vector<uint8_t> bytes;
  std::string error;
  if (!plat::ReadFileBytes(path, bytes, &error, kMaxBlobBytes)) return Error(error), false;
  plat::ClassTable none;
  try {
    // Serialize serves both directions: an archive built over a byte span reads into cfg, while
    // the one SaveBlob builds over a MemFile writes from it.
    plat::Archive ar(std::span<const uint8_t>(bytes), none);
    cfg.Serialize(ar);
    // Leftover bytes mean that Serialize did not understand the whole file, and saving cfg again
    // would drop them.
    if (ar.Remaining() != 0) return Error(path + ": not a Modbus configuration (bytes left over)"), false;
  } catch (const plat::ArchiveError& e) {
    return Error(path + ": not a Modbus configuration or damaged (" + e.what() + ")"), false;
  }
  return true;
}

// Serializes into memory first, so the file is not touched until the complete blob exists. The
// inner block ends the archive's life before file.Bytes() is read. cfg is not const because the
// same Serialize also loads.
bool SaveBlob(const std::string& path, CModBusCfg& cfg) {
  plat::ClassTable none;
  plat::MemFile file;
  {
    plat::Archive ar(file, none);
    cfg.Serialize(ar);
  }
  std::string error;
  if (!plat::WriteFileBytes(path, file.Bytes(), &error)) return Error(error), false;
  return true;
}

// Accepts a decimal number within lo..hi, both ends included, and writes *out only on success. For
// a port, "70000" parses but exceeds 65535 and is refused; "80x" is refused because strtoll stops
// at the x.
bool ParseInt(std::string_view s, long long lo, long long hi, long long* out) {
  // Twelve characters cannot overflow a long long, so strtoll needs no errno check.
  if (s.empty() || s.size() > 12) return false;
  char* end = nullptr;
  // strtoll needs a terminating zero, which a string_view does not promise.
  std::string t(s);
  long long v = std::strtoll(t.c_str(), &end, 10);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The position of the matching word is the number Set stores, so the order of each list is part of
// the blob's meaning: reordering or inserting words changes what existing files say. The match is
// exact, including case; -1 means no match.
int Index(std::string_view v, std::initializer_list<const char*> words) {
  int i = 0;
  for (const char* w : words) {
    if (v == w) return i;
    ++i;
  }
  return -1;
}

// Applies the settings from left to right, so a repeated key keeps its last value. An error can
// leave cfg partly changed, but main saves only after a 0 result, so the file then stays as it
// was.
int Set(CModBusCfg& cfg, int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Splits at the first '=', so a value may itself contain one: "com=a=b" gives the key com and
    // the value "a=b".
    size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return Error("expected key=value: " + std::string(arg));
    std::string_view key = arg.substr(0, eq), value = arg.substr(eq + 1);
    long long n = 0;
    int k = -1;
    // Each condition tests the key and its value together and fills k or n on the way. A known key
    // with a bad value therefore falls through to the last branch: port=0 ends as "bad setting:
    // port=0".
    if (key == "mode" && (k = Index(value, {"rs485", "tcp"})) >= 0) {
      cfg.mode = k;
    } else if (key == "ip") {
      in_addr a;
      // The conversion serves as a check; the binary address is dropped and the text itself is
      // stored.
      if (inet_pton(AF_INET, std::string(value).c_str(), &a) != 1) return Error("not a dotted IPv4 address: " + std::string(value));
      cfg.serverAddress = std::string(value);
    } else if (key == "port" && ParseInt(value, 1, 65535, &n)) {
      cfg.serverPort = static_cast<uint16_t>(n);
    } else if (key == "com" && !value.empty()) {
      cfg.comPort = plat::Utf8ToGbk(value);
    } else if (key == "baud" && ParseInt(value, 1, 4000000, &n)) {
      cfg.baud = static_cast<int32_t>(n);
    } else if (key == "databits" && ParseInt(value, 7, 8, &n)) {
      cfg.dataBits = static_cast<uint8_t>(n);
    } else if (key == "parity" && (k = Index(value, {"none", "odd", "even", "mark", "space"})) >= 0) {
      cfg.parity = static_cast<uint8_t>(k);
    } else if (key == "stopbits" && (k = Index(value, {"1", "1.5", "2"})) >= 0) {
      // Stores the list position, not the count of stop bits: "1" gives 0, "1.5" gives 1 and "2"
      // gives 2.
      cfg.stopBits = static_cast<uint8_t>(k);
    } else if (key == "crc" && ParseInt(value, 0, 1, &n)) {
      cfg.crcInTcp = static_cast<int32_t>(n);
    } else if (key == "timeout" && ParseInt(value, 100, 1000, &n)) {
      cfg.readTimeout = static_cast<int32_t>(n);
    } else {
      return Error("bad setting: " + std::string(arg));
    }
  }
  return 0;
}

// Strings in the configuration are GBK and are converted one by one for printing. The CRC flag is
// shown for TCP alone, though Set accepts it in either mode.
void Show(const CModBusCfg& cfg) {
  std::printf("%s %s, read timeout %d ms%s\n", cfg.IsTcp() ? "TCP" : "RS485", plat::GbkToUtf8(cfg.Summary()).c_str(),
              cfg.readTimeout, cfg.IsTcp() && cfg.crcInTcp ? ", CRC in TCP" : "");
  for (const modbus::CModDec& d : cfg.devices) {
    std::printf("device %s address %d SEQCRC %d SEQ2 %d SEQ4 %d SEQF %d, %zu points\n",
                plat::GbkToUtf8(d.name).c_str(), d.address, d.seqCrc, d.seq2, d.seq4, d.seqF, d.points.size());
    for (const modbus::CModItem& p : d.points)
      std::printf("  %s function %d register %d %s %s %s\n", plat::GbkToUtf8(p.name).c_str(), p.function, p.reg,
                  p.TypeName().c_str(), plat::GbkToUtf8(p.description).c_str(), plat::GbkToUtf8(p.unit).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Help and version are looked for in every position before any other check, so they win even
  // when the rest of the command is wrong.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (qelcli::IsHelp(a)) return qelcli::PrintHelp(kUsage);
    if (qelcli::IsVersion(a)) return qelcli::PrintVersion(kProg);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // A lone "-" passes as an ordinary argument. --replace is let through at index 4, its place
    // after BLOB and CSV in import. A device name that begins with '-' and has more characters is
    // taken for an option, so export and delete cannot name it.
    if (a.size() > 1 && a[0] == '-' && !(i == 4 && a == "--replace")) return qelcli::UnknownOption(kProg, a, kUsage);
  }
  if (argc < 3) return qelcli::UsageError(kProg, argc < 2 ? "a command is needed" : "a file is needed", kUsage);
  const std::string cmd = argv[1];
  const std::string path = argv[2];
  // Checks the command together with its argument count before any file is opened; the branches
  // below index argv relying on this.
  const bool known = (cmd == "example" && argc == 3) || (cmd == "set" && argc >= 4) ||
                     (cmd == "import" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "--replace") == 0))) ||
                     (cmd == "export" && argc == 5) || (cmd == "delete" && argc == 4) || (cmd == "show" && argc == 3);
  if (!known) return qelcli::UsageError(kProg, "unknown command or wrong arguments: '" + cmd + "'", kUsage);
  // A CSV file that is the blob would be replaced before (or while) it is
  // read.
  const char* csv = cmd == "import" ? argv[3] : cmd == "export" ? argv[4] : nullptr;
  if (csv != nullptr && (path == csv || plat::SameFile(path, csv)))
    return qelcli::UsageError(kProg, std::string("the CSV file ") + csv + " is the blob", kUsage);

  // Here path is the CSV file to write, not a blob, so this command runs before any configuration
  // is loaded.
  if (cmd == "example" && argc == 3) {
    std::string_view text = modbus::ModbusExampleCsv();
    std::string error;
    if (!plat::WriteFileBytes(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &error))
      return Error(error);
    return 0;
  }

  CModBusCfg cfg;
  if (cmd == "set" && argc >= 4) {
    if (!LoadBlob(path, cfg, true)) return 1;
    // Skips the program, command and blob: "modbus-cfg set b port=1 baud=2" has argc 5, and Set
    // sees two arguments.
    if (int r = Set(cfg, argc - 3, argv + 3)) return r;
    return SaveBlob(path, cfg) ? 0 : 1;
  }
  if (cmd == "import" && (argc == 4 || (argc == 5 && std::strcmp(argv[4], "--replace") == 0))) {
    if (!LoadBlob(path, cfg, true)) return 1;
    std::vector<uint8_t> csv;
    std::string error;
    if (!plat::ReadFileBytes(argv[3], csv, &error, kMaxCsvBytes)) return Error(error);
    int address = 0;
    // A fifth argument can only be --replace here, so argc == 5 serves as the replace flag.
    modbus::ImportResult r = modbus::ImportDevice(
        cfg, std::string_view(reinterpret_cast<const char*>(csv.data()), csv.size()), argc == 5, &address);
    // Any other result ends without saving, which leaves the blob on disk unchanged.
    if (r != modbus::ImportResult::kAdded && r != modbus::ImportResult::kReplaced) {
      std::string text = plat::GbkToUtf8(modbus::ImportMessage(r, address));
      if (r == modbus::ImportResult::kAddressExists) text += " (--replace replaces it)";
      return Error(std::string(argv[3]) + ": " + text);
    }
    return SaveBlob(path, cfg) ? 0 : 1;
  }
  if (cmd == "export" && argc == 5) {
    if (!LoadBlob(path, cfg, false)) return 1;
    // Device names are held in GBK, so the UTF-8 argument must be converted before the lookup or a
    // non-ASCII name would not match.
    const modbus::CModDec* d = cfg.FindName(plat::Utf8ToGbk(argv[3]));
    if (!d) return Error(std::string("no device ") + argv[3]);
    std::string text = modbus::WriteDeviceCsv(*d);
    std::string error;
    if (!plat::WriteFileBytes(argv[4], std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &error))
      return Error(error);
    return 0;
  }
  if (cmd == "delete" && argc == 4) {
    if (!LoadBlob(path, cfg, false)) return 1;
    // An unknown name is an error, and the blob is then not rewritten.
    if (!cfg.RemoveName(plat::Utf8ToGbk(argv[3]))) return Error(std::string("no device ") + argv[3]);
    return SaveBlob(path, cfg) ? 0 : 1;
  }
  if (cmd == "show" && argc == 3) {
    if (!LoadBlob(path, cfg, false)) return 1;
    Show(cfg);
    return 0;
  }
  return qelcli::UsageError(kProg, "unknown command '" + cmd + "'", kUsage);
}
