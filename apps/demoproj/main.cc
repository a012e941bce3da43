// demoproj: a developer's tool that writes the demonstration's HMI folder
// for the run-time program and checks a running demonstration.
//
//   demoproj write DIR --server ADDR:PORT --user U --password-file F [--compiler PATH]
//   demoproj verify GRAB1 GRAB2 TEXTS --tool QEL4TOOL --server ADDR:PORT --user U --password-file F
//
// Passwords come from the first line of a file, never from the command
// line. Exit 0 done / verified, 1 failed (each fault one line on standard
// error), 2 a bad command line.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <QImage>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "apps/demoproj/demo_project.h"
#include "apps/demoproj/demo_verify.h"
#include "common/cli.h"
#include "common/file_io.h"
#include "graphics/model/script_compiler.h"

namespace {

// Both commands share one path: main collects options and plain words in a single pass, checks the
// server, user and password file options that both need, then branches on the command. The write
// branch hands a Connection to WriteDemoFolder. The verify branch loads the grabs and texts, takes
// the texts file's modification time as the moment of painting, and lets VerifyDemo collect faults
// and notes. Command line errors return before the password file is opened, and later failures go
// through Fail.
constexpr char kProg[] = "demoproj";

constexpr char kUsage[] =
    "usage: demoproj write DIR --server ADDR:PORT --user USER --password-file FILE [--compiler PATH]\n"
    "       demoproj verify GRAB1.png GRAB2.png TEXTS --tool QEL4TOOL --server ADDR:PORT --user USER\n"
    "                       --password-file FILE\n"
    "  write   writes DIR/ymrun.ini, DIR/project/demo/demo.ymp (connection entry 0 = the\n"
    "          server, its password protected) and DIR/project/demo/view/main.ym (the\n"
    "          mockdev example tags as a table, a tank, a dial, a lamp and a clock; its\n"
    "          scripts compiled with --compiler, default sc/quillc beside this program)\n"
    "  verify  checks a running demo: the two grabs (1.2 s apart) differ in the tank, dial\n"
    "          and clock, and every value text of TEXTS (\"x<TAB>y<TAB>text\" lines of what\n"
    "          the view painted) is a value qel4tool reads for its tag within a refresh\n"
    "  The password is the first line of FILE.\n"
    "  --help     this text\n"
    "  --version  the program's version\n"
    "Exit status: 0 written / verified, 1 failed (one line per fault), 2 a bad command line.\n";

int Fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", kProg, why.c_str());
  return qelcli::kExitFailed;
}

// The first line of a small file.
bool ReadPassword(const std::string& path, std::string* out, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!plat::ReadFileBytes(path, bytes, error, 4096)) return false;
  std::string text(bytes.begin(), bytes.end());
  // Cutting at whichever of CR or LF comes first leaves no stray CR from a CR LF file. Without a
  // line end the whole text is the password, and a file that starts with a blank line gives an
  // empty one, refused below.
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  // The upper limit is that of Connection's password field, and it holds for verify as well
  // because both commands read the password here.
  if (text.empty() || text.size() > 15) {
    *error = path + ": the first line must hold a password of 1 to 15 bytes";
    return false;
  }
  *out = text;
  return true;
}

// Splits at the last colon and accepts only a dotted IPv4 address with a port from 1 to 65535. The
// outputs may already be filled in when it returns false, so use them only after true.
bool SplitServer(const std::string& server, std::string* address, int* port) {
  const size_t colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *address = server.substr(0, colon);
  const std::string p = server.substr(colon + 1);
  // Digits only and at most five of them keep std::stoi from throwing. "70000" passes here,
  // becomes 70000 and is refused by the range check below.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::stoi(p);
  in_addr a{};
  // The longest dotted IPv4 text has 15 characters. inet_pton refuses host names, so no name
  // lookup takes place.
  return *port > 0 && *port < 65536 && address->size() < 16 && inet_pton(AF_INET, address->c_str(), &a) == 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> files;
  std::string server, user, passwordFile, tool, compiler;
  // Options may stand before, between or after the plain words, and a repeated option keeps its
  // last value.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (qelcli::IsHelp(a)) return qelcli::PrintHelp(kUsage);
    if (qelcli::IsVersion(a)) return qelcli::PrintVersion(kProg);
    std::string* value = nullptr;
    if (a == "--server") value = &server;
    if (a == "--user") value = &user;
    if (a == "--password-file") value = &passwordFile;
    if (a == "--tool") value = &tool;
    if (a == "--compiler") value = &compiler;
    if (value != nullptr) {
      // The next argument is taken as it stands, even when it begins with a dash: "--user --help"
      // sets the user to "--help" and prints no help.
      if (++i >= argc) return qelcli::UsageError(kProg, std::string(a) + " needs a value", kUsage);
      *value = argv[i];
    } else if (a.size() > 1 && a[0] == '-') {
      return qelcli::UnknownOption(kProg, a, kUsage);
    } else {
      files.emplace_back(a);
    }
  }
  if (files.empty()) return qelcli::UsageError(kProg, "write or verify is expected", kUsage);
  const std::string command = files[0];
  files.erase(files.begin());
  std::string address;
  int port = 0;
  // These checks run before the command word is looked at, so an unknown command without --server
  // is reported as a missing server.
  if (server.empty() || !SplitServer(server, &address, &port))
    return qelcli::UsageError(kProg, "--server ADDR:PORT is expected", kUsage);
  if (user.empty()) return qelcli::UsageError(kProg, "--user is expected", kUsage);
  if (passwordFile.empty()) return qelcli::UsageError(kProg, "--password-file is expected", kUsage);

  if (command == "write") {
    if (files.size() != 1) return qelcli::UsageError(kProg, "write takes one folder", kUsage);
    if (!tool.empty()) return qelcli::UsageError(kProg, "--tool belongs to verify", kUsage);
    std::string error;
    demoproj::Connection c{address, port, user, ""};
    if (!ReadPassword(passwordFile, &c.password, &error)) return Fail(error);
    if (compiler.empty()) compiler = ResolveCompilerPath("sc/quillc");
    if (!demoproj::WriteDemoFolder(files[0], c, compiler, &error)) return Fail(error);
    std::printf("demoproj: wrote %s (ymrun.ini, project/%s)\n", files[0].c_str(), demoproj::kProjectName);
    return qelcli::kExitOk;
  }
  if (command != "verify") return qelcli::UsageError(kProg, "unknown command '" + command + "'", kUsage);
  if (files.size() != 3) return qelcli::UsageError(kProg, "verify takes two grabs and a texts file", kUsage);
  // RunTool starts the program with execv, which does not search PATH, so a bare name would not be
  // found that way.
  if (tool.empty() || tool[0] != '/') return qelcli::UsageError(kProg, "--tool needs qel4tool's absolute path", kUsage);
  if (!compiler.empty()) return qelcli::UsageError(kProg, "--compiler belongs to write", kUsage);

  // The tool gets ADDR:PORT unsplit after -s; for verify, the split above serves only as a check
  // of its form.
  demoproj::ServerArgs args{tool, server, user, ""};
  std::string error;
  if (!ReadPassword(passwordFile, &args.password, &error)) return Fail(error);
  QImage grab1, grab2;
  if (!grab1.load(QString::fromStdString(files[0]), "PNG")) return Fail(files[0] + ": not a PNG image");
  if (!grab2.load(QString::fromStdString(files[1]), "PNG")) return Fail(files[1] + ": not a PNG image");
  std::vector<uint8_t> bytes;
  if (!plat::ReadFileBytes(files[2], bytes, &error, size_t{16} << 20)) return Fail(error);
  struct stat st{};
  if (stat(files[2].c_str(), &st) != 0) return Fail(files[2] + ": cannot be read");
  // The modification time, with its fraction, anchors the time window in VerifyDemo: a file
  // written at 100.25 s is compared with values from 97.25 to 100.75 s. Copying or touching the
  // file before verifying moves that window away from the painted values.
  const double written = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  std::vector<demoproj::PaintedText> texts;
  // The view only borrows the buffer; each PaintedText holds its own copy of its text.
  if (!demoproj::ParsePaintedTexts(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                   &texts, &error))
    return Fail(files[2] + ": " + error);

  std::vector<std::string> faults, notes;
  demoproj::VerifyDemo(grab1, grab2, texts, written, args, &faults, &notes);
  // Notes are printed even when there are faults, so a failed run also shows which checks passed.
  // Only the faults decide the exit status.
  for (const std::string& n : notes) std::printf("  %s\n", n.c_str());
  for (const std::string& f : faults) std::fprintf(stderr, "%s: %s\n", kProg, f.c_str());
  if (!faults.empty()) {
    std::fprintf(stderr, "%s: the demo is not working: %zu fault(s)\n", kProg, faults.size());
    return qelcli::kExitFailed;
  }
  std::printf("demoproj: verified: the values move and the view shows what the database holds\n");
  return qelcli::kExitOk;
}
