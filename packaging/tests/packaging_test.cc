// The installed tree and the Debian package, with the real tools: the
// fixture steps of CTest (stage.cmake) run `cmake --install` into
// stage/prefix and `cpack -G DEB` into stage/deb; the cases here read what
// they made, run the installed programs from a moved copy of the tree, build
// a C99 program against the installed header with pkg-config and run the
// package's postinst in a root folder of its own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/daemon_runner.h"
#include "testsupport/temp_dir.h"
#include "testsupport/within.h"

namespace packaging_test {

namespace fs = std::filesystem;

const std::string kStage = QEL_PKG_STAGE;
const std::string kPrefix = kStage + "/prefix";
const std::string kBuildDir = QEL_BUILD_DIR;
const std::string kConfiguredPrefix = QEL_INSTALL_PREFIX;
const std::string kSanitize = QEL_SANITIZE_KIND;

struct RunResult {
  int status = -1;    // exit status; -1 when killed by a signal or not started
  int signal = 0;
  std::string out;    // standard output and error together
};

// Runs argv with the environment env (exactly that), in folder cwd, stdin
// from /dev/null; output of both streams collected.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd = "/") {
  RunResult r;
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fd[1], STDOUT_FILENO);
    dup2(pipe_fd[1], STDERR_FILENO);
    close(pipe_fd[0]);
    close(pipe_fd[1]);
    const int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, STDIN_FILENO);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  close(pipe_fd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fd[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) r.out.append(buf, static_cast<size_t>(n));
  close(pipe_fd[0]);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return r;
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

// The test's own environment without LD_LIBRARY_PATH (and with the extras).
std::vector<std::string> CleanEnv(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string s = *e;
    if (s.rfind("LD_LIBRARY_PATH=", 0) == 0 || s.rfind("LD_PRELOAD=", 0) == 0) continue;
    env.push_back(s);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Runs a shell command line (tools such as readelf, dpkg-deb, cc).
RunResult Shell(const std::string& command, const std::vector<std::string>& extra_env = {}) {
  return RunProgram({"/bin/sh", "-c", command}, CleanEnv(extra_env));
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool IsElf(const fs::path& p) {
  if (fs::is_symlink(p) || !fs::is_regular_file(p)) return false;
  std::ifstream f(p, std::ios::binary);
  char magic[4] = {};
  f.read(magic, 4);
  return f.gcount() == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// Relative paths of the ELF files below root, sorted.
std::vector<std::string> ElfFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (IsElf(e.path())) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Dynamic {
  std::vector<std::string> needed;
  std::vector<std::string> runpath;  // RUNPATH (or RPATH) split at ':'
  bool has_runpath = false;
};

Dynamic ReadDynamic(const std::string& file) {
  Dynamic d;
  const RunResult r = Shell("readelf -dW " + Quote(file));
  EXPECT_EQ(r.status, 0) << r.out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find('['), close = line.rfind(']');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string value = line.substr(open + 1, close - open - 1);
    if (line.find("(NEEDED)") != std::string::npos) d.needed.push_back(value);
    if (line.find("(RUNPATH)") != std::string::npos || line.find("(RPATH)") != std::string::npos) {
      d.has_runpath = true;
      size_t from = 0;
      for (;;) {
        const size_t colon = value.find(':', from);
        d.runpath.push_back(value.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
        if (colon == std::string::npos) break;
        from = colon + 1;
      }
    }
  }
  return d;
}

// What `cmake --install` must put under the prefix, and nothing else of ELF.
const std::vector<std::string> kPrograms = {
    "bin/demoproj", "bin/mirrex",   "bin/mockdev-cfg", "bin/modbus-cfg", "bin/picrender", "bin/qel4tool",
    "bin/qel4ux64", "bin/qelacq",   "bin/qelacq-cfg",  "bin/sc/quillc",  "bin/stowex",    "bin/ymrun"};
const std::vector<std::string> kLibraries = {
    "bin/drivers/mockdev.so", "bin/drivers/modbus.so", "bin/libqplat_com.so",   "bin/libqplat_core.so",
    "bin/libqplat_gdi.so",    "bin/libqplat_qt.so",    "bin/libqplat_qtwnd.so", "bin/libqplat_wnd.so",
    "bin/qel4api.so",         "bin/qel4api_x64.so",    "bin/system/qel4api.so", "bin/ymrunv4.so"};

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(InstalledTree, HoldsTheProgramsLibrariesAndFilesAndNoTests) {
  std::vector<std::string> elf = kPrograms;
  elf.insert(elf.end(), kLibraries.begin(), kLibraries.end());
  // Exactly these ELF files: a test binary, benchmark or test driver
  // installed by mistake shows up here.
  EXPECT_EQ(ElfFiles(kPrefix), Sorted(elf));
  for (const char* f : {"bin/fonts.conf", "include/qel4api.h", "lib/pkgconfig/qel4api.pc",
                        "share/qel4/examples/qel4.ini", "share/qel4/systemd/qel4ux64.service",
                        "share/qel4/systemd/qelacq@.service", "share/qel4/systemd/stowex.service",
                        "share/qel4/systemd/stowex.timer", "share/doc/qel4/install.md"})
    EXPECT_TRUE(fs::is_regular_file(kPrefix + "/" + f)) << f;
  EXPECT_TRUE(fs::is_symlink(kPrefix + "/lib/qel4api.so"));
  EXPECT_EQ(fs::read_symlink(kPrefix + "/lib/qel4api.so"), fs::path("../bin/qel4api.so"));
  for (const std::string& p : kPrograms) {
    const auto perms = fs::status(kPrefix + "/" + p).permissions();
    EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none) << p;
  }
}

TEST(InstalledTree, RunPathsAreOriginRelativeWithoutEmptyElements) {
  const std::vector<std::string> files = ElfFiles(kPrefix);
  ASSERT_FALSE(files.empty());
  for (const std::string& rel : files) {
    SCOPED_TRACE(rel);
    const Dynamic d = ReadDynamic(kPrefix + "/" + rel);
    for (const std::string& element : d.runpath) {
      EXPECT_FALSE(element.empty()) << "an empty element searches the current folder";
      EXPECT_EQ(element.rfind("$ORIGIN", 0), 0u) << element;
      EXPECT_EQ(element.find(kBuildDir), std::string::npos) << element;
    }
    // Every library of the suite that it needs lies in a folder of its run path.
    for (const std::string& lib : d.needed) {
      if (lib.rfind("libqplat_", 0) != 0 && lib != "qel4api.so") continue;
      bool found = false;
      for (const std::string& element : d.runpath) {
        const std::string dir = (fs::path(kPrefix) / rel).parent_path().string() + element.substr(7);
        found = found || fs::exists(dir + "/" + lib);
      }
      EXPECT_TRUE(found) << lib;
    }
  }
}

// A copy of the installed tree under another path, for the programs to run from.
class MovedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    moved_ = dir_.File("elsewhere/qel4");
    const RunResult r = Shell("mkdir -p " + Quote(dir_.File("elsewhere")) + " && cp -a " + Quote(kPrefix) + " " +
                        Quote(moved_));
    ASSERT_EQ(r.status, 0) << r.out;
  }
  qel_test::TempDir dir_{"qel_pkg"};
  std::string moved_;
};

TEST_F(MovedTree, EveryProgramStartsWithoutLdLibraryPath) {
  const std::vector<std::string> env = CleanEnv({"QT_QPA_PLATFORM=offscreen"});
  for (const std::string& rel : kPrograms) {
    const std::string name = fs::path(rel).filename().string();
    SCOPED_TRACE(name);
    // From a folder of its own, so nothing is found in the current folder.
    const RunResult r = RunProgram({moved_ + "/" + rel, "--version"}, env, dir_.Path());
    EXPECT_EQ(r.signal, 0) << r.out;
    EXPECT_EQ(r.out.find("error while loading shared libraries"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cannot open shared object"), std::string::npos) << r.out;
    // Every program answers "<name> <version>".
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind(name + " " + std::to_string(QEL_VERSION_MAJOR) + ".", 0), 0u) << r.out;
  }
}

TEST_F(MovedTree, QelacqCfgInitLinksTheInstalledLibraryAndDrivers) {
  const std::string node = dir_.File("node1");
  const std::vector<std::string> env = CleanEnv();
  RunResult r = RunProgram({moved_ + "/bin/qelacq-cfg", "--folder", node, "init", "node1"}, env, dir_.Path());
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* f : {"system/qel4api.so", "drivers/mockdev.so", "drivers/modbus.so"}) {
    SCOPED_TRACE(f);
    const fs::path link = fs::path(node) / f;
    ASSERT_TRUE(fs::exists(link));
    const fs::path target = fs::canonical(link);
    EXPECT_EQ(target.string().rfind(fs::canonical(moved_).string() + "/bin/", 0), 0u) << target;
  }
  // The driver loads through the link with what it needs (libqplat_core.so
  // one folder up from the real file): a device on it takes its defaults.
  r = RunProgram({moved_ + "/bin/qelacq-cfg", "--folder", node, "add-device", "dev1", "mockdev.so"}, env,
                 dir_.Path());
  ASSERT_EQ(r.status, 0) << r.out;
  r = RunProgram({moved_ + "/bin/qelacq-cfg", "--folder", node, "list"}, env, dir_.Path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("dev1\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("driver=mockdev.so"), std::string::npos) << r.out;
}

// The daemon as qel4ux64.service runs it: settings from the example file
// in QEL4_INI_DIR, "-start" returning once the daemon runs, the pid file
// (the unit's PIDFile=) naming the daemon, SIGTERM stopping it.
TEST_F(MovedTree, DaemonStartsFromTheExampleSettingsAndItsPidFileNamesIt) {
  const uint16_t port = e2e::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  std::ifstream example(moved_ + "/share/qel4/examples/qel4.ini");
  std::string ini((std::istreambuf_iterator<char>(example)), std::istreambuf_iterator<char>());
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"workdir = /var/lib/qel4/", "workdir = " + dir_.File("data/")},
           {"tcpport = 16088", "tcpport = " + std::to_string(port)}}) {
    const size_t at = ini.find("\n" + key + "\n");
    ASSERT_NE(at, std::string::npos) << key;
    ini.replace(at + 1, key.size(), value);
  }
  ASSERT_TRUE(dir_.Write("qel4.ini", ini));
  const std::vector<std::string> env =
      CleanEnv({"QEL4_INI_DIR=" + dir_.Path(), "QEL4_PID_FILE=" + dir_.File("qel4ux64.pid")});
  const RunResult start = RunProgram({moved_ + "/bin/qel4ux64", "-start"}, env, dir_.Path());
  // A daemon left behind by a failed check below is killed.
  struct Stopper {
    std::string pid_file;
    ~Stopper() {
      std::ifstream f(pid_file);
      int p = 0;
      if (f >> p && p > 0 && !e2e::ProcessGone(p)) kill(p, SIGKILL);
    }
  } stopper{dir_.File("qel4ux64.pid")};
  ASSERT_EQ(start.status, 0) << start.out;
  std::ifstream pid_file(dir_.File("qel4ux64.pid"));
  int pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_EQ(std::filesystem::canonical("/proc/" + std::to_string(pid) + "/exe"),
            std::filesystem::canonical(moved_ + "/bin/qel4ux64"));
  EXPECT_FALSE(e2e::PortFree(port)) << "the daemon does not listen on " << port;
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(qel_test::Within(60000, [&] { return e2e::ProcessGone(pid); }));
  EXPECT_TRUE(fs::is_directory(dir_.File("data/logs")));
}

// A port on 127.0.0.1 that nothing listens on: bound, never listened, kept
// bound while the program runs so nobody else takes it.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

const char* const kCProgram = R"C(
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <qel4api.h>

int main(int argc, char** argv) {
  QX_HANDLE h;
  int connected = -1;
  int rc;
  uint8_t challenge[16];
  uint8_t again[16];
  CNameBaseVal value;
  if (argc != 2) return 2;
  h = QX_Create();
  if (h == NULL) return 3;
  rc = QX_Connect(h, "127.0.0.1", (short)atoi(argv[1]), "admin", "secret");
  printf("connect=%d\n", rc);
  printf("connect_null=%d\n", QX_Connect(NULL, "127.0.0.1", 1, "a", "b"));
  rc = QX_IsConnnect(h, &connected);
  printf("isconnect=%d connected=%d\n", rc, connected);
  memset(&value, 0, sizeof value);
  strcpy(value.name, "tag1");
  printf("readreal=%d\n", QX_ReadReal(h, &value, 1));
  memset(challenge, 7, sizeof challenge);
  memcpy(again, challenge, sizeof again);
  user_f001(challenge);
  user_f001(again);
  printf("auth_changed=%d auth_stable=%d\n", memcmp(challenge, "\7\7\7\7\7\7\7\7\7\7\7\7\7\7\7\7", 16) != 0,
         memcmp(challenge, again, 16) == 0);
  printf("sizes=%u,%u,%u\n", (unsigned)sizeof(t_qeltag), (unsigned)sizeof(CNameBaseVal), (unsigned)sizeof(SoeRecord));
  printf("destroy=%d\n", QX_Destory(h));
  return 0;
}
)C";

TEST_F(MovedTree, C99ProgramBuildsWithPkgConfigAndCallsTheLibrary) {
  ASSERT_TRUE(dir_.Write("client.c", kCProgram));
  // A library built with sanitizers needs their runtimes first in the program.
  std::string sanitize;
  if (kSanitize == "address") sanitize = " -fsanitize=address,undefined";
  if (kSanitize == "thread") sanitize = " -fsanitize=thread";
  const std::vector<std::string> pc = {"PKG_CONFIG_PATH=" + moved_ + "/lib/pkgconfig"};
  RunResult r = Shell("cc -std=c99 -Wall -Wextra -Werror -pedantic" + sanitize + " " + Quote(dir_.File("client.c")) +
                    " -o " + Quote(dir_.File("client")) + " $(pkg-config --cflags --libs qel4api)",
                pc);
  ASSERT_EQ(r.status, 0) << r.out;
  // The header is also C++ (a program that includes it from C++20).
  ASSERT_TRUE(dir_.Write("client.cc", std::string("#include <qel4api.h>\nint main() { return QX_Create() ? 0 : 1; }\n")));
  r = Shell("c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only " + Quote(dir_.File("client.cc")) +
                " $(pkg-config --cflags qel4api)",
            pc);
  EXPECT_EQ(r.status, 0) << r.out;

  ClosedPort port;
  ASSERT_NE(port.port(), 0);
  r = RunProgram({dir_.File("client"), std::to_string(port.port())}, CleanEnv(), dir_.Path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("connect=0\n"), std::string::npos) << "nobody listens, yet the connect succeeded\n" << r.out;
  EXPECT_NE(r.out.find("connect_null=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("isconnect=0 connected=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("readreal=31\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("auth_changed=1 auth_stable=1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sizes=256,104,512\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("destroy=0\n"), std::string::npos) << r.out;
}

// ---- the Debian package -------------------------------------------------------------

class DebPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> debs;
    for (const auto& e : fs::directory_iterator(kStage + "/deb"))
      if (e.path().extension() == ".deb") debs.push_back(e.path().string());
    ASSERT_EQ(debs.size(), 1u) << "one package in " << kStage << "/deb";
    deb_ = debs[0];
    ASSERT_TRUE(dir_.Ok());
    root_ = dir_.File("root");
    const RunResult r = Shell("dpkg-deb -x " + Quote(deb_) + " " + Quote(root_) + " && dpkg-deb -e " + Quote(deb_) + " " +
                        Quote(dir_.File("control")));
    ASSERT_EQ(r.status, 0) << r.out;
  }
  std::string Field(const std::string& name) {
    const RunResult r = Shell("dpkg-deb -f " + Quote(deb_) + " " + name);
    EXPECT_EQ(r.status, 0) << r.out;
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
  }
  qel_test::TempDir dir_{"qel_deb"};
  std::string deb_;
  std::string root_;
};

TEST_F(DebPackage, UnitsStartProgramsOfThePackage) {
  const RunResult list = Shell("dpkg-deb -c " + Quote(deb_));
  ASSERT_EQ(list.status, 0) << list.out;
  std::set<std::string> files;
  std::istringstream in(list.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t dot = line.find(" ./");
    if (dot == std::string::npos) continue;
    std::string path = line.substr(dot + 2);
    if (const size_t arrow = path.find(" -> "); arrow != std::string::npos) path.resize(arrow);
    files.insert(path);
  }
  for (const std::string& p : kPrograms) EXPECT_EQ(files.count(kConfiguredPrefix + "/" + p), 1u) << p;
  EXPECT_EQ(files.count("/etc/qel4/qel4.ini"), 1u);

  const std::map<std::string, std::string> units = {{"qel4ux64.service", "qel4ux64"},
                                                    {"qelacq@.service", "qelacq"},
                                                    {"stowex.service", "stowex"}};
  for (const auto& [unit, program] : units) {
    SCOPED_TRACE(unit);
    ASSERT_EQ(files.count("/lib/systemd/system/" + unit), 1u);
    std::ifstream f(root_ + "/lib/systemd/system/" + unit);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t at = text.find("\nExecStart=");
    ASSERT_NE(at, std::string::npos);
    const size_t from = at + std::strlen("\nExecStart=");
    const std::string command = text.substr(from, text.find('\n', from) - from);
    const std::string exe = command.substr(0, command.find(' '));
    EXPECT_EQ(files.count(exe), 1u) << exe << " is not in the package";
    EXPECT_EQ(fs::path(exe).filename(), program);
    EXPECT_NE(text.find("\nUser=qel4\n"), std::string::npos);
  }
  EXPECT_EQ(files.count("/lib/systemd/system/stowex.timer"), 1u);
  // The daemon is told where its settings and pid file are.
  std::ifstream f(root_ + "/lib/systemd/system/qel4ux64.service");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Environment=QEL4_INI_DIR=/etc/qel4\n"), std::string::npos);
  EXPECT_NE(text.find("PIDFile=/run/qel4/qel4ux64.pid\n"), std::string::npos);
  EXPECT_NE(text.find("Environment=QEL4_PID_FILE=/run/qel4/qel4ux64.pid\n"), std::string::npos);

  std::ifstream ini(root_ + "/etc/qel4/qel4.ini");
  std::string ini_text((std::istreambuf_iterator<char>(ini)), std::istreambuf_iterator<char>());
  EXPECT_NE(ini_text.find("\nworkdir = /var/lib/qel4/\n"), std::string::npos);
  std::ifstream conf(dir_.File("control/conffiles"));
  std::string conf_text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  EXPECT_EQ(conf_text, "/etc/qel4/qel4.ini\n");
}

// The package names of a Depends field (the first of each alternative).
std::set<std::string> DependsNames(const std::string& field) {
  std::set<std::string> names;
  std::istringstream in(field);
  std::string item;
  while (std::getline(in, item, ',')) {
    item.erase(0, item.find_first_not_of(" \n"));
    item = item.substr(0, item.find_first_of(" (|:\n"));
    if (!item.empty()) names.insert(item);
  }
  return names;
}

// Every library from outside the package that an installed file needs
// belongs to a package of Depends, or to one those depend on themselves
// (e.g. Qt's OpenGL libraries, which a sanitized build links directly).
TEST_F(DebPackage, DependsNamesThePackageOfEveryOutsideLibrary) {
  const std::set<std::string> depends = DependsNames(Field("Depends"));
  std::set<std::string> pulled = depends;
  for (const std::string& d : depends) {
    const RunResult q = Shell("dpkg-query -W -f='${Depends}' " + Quote(d) + " 2>/dev/null");
    if (q.status != 0) continue;
    for (const std::string& n : DependsNames(q.out)) pulled.insert(n);
  }
  const std::string prefix = root_ + kConfiguredPrefix;
  std::set<std::string> own;  // file names the package provides
  for (const std::string& rel : ElfFiles(prefix)) own.insert(fs::path(rel).filename().string());
  std::set<std::string> outside;
  for (const std::string& rel : ElfFiles(prefix))
    for (const std::string& lib : ReadDynamic(prefix + "/" + rel).needed)
      if (own.count(lib) == 0) outside.insert(lib);
  ASSERT_FALSE(outside.empty());
  const RunResult cache = Shell("/sbin/ldconfig -p");
  ASSERT_EQ(cache.status, 0) << cache.out;
  for (const std::string& lib : outside) {
    SCOPED_TRACE(lib);
    // "\tlibfoo.so.1 (libc6,x86-64) => /lib/x86_64-linux-gnu/libfoo.so.1"
    std::string path;
    std::istringstream in(cache.out);
    std::string line;
    while (std::getline(in, line)) {
      const size_t arrow = line.find(" => ");
      if (arrow == std::string::npos || line.find("x86-64") == std::string::npos) continue;
      std::string name = line.substr(0, line.find(' ', line.find_first_not_of(" \t")));
      name.erase(0, name.find_first_not_of(" \t"));
      if (name == lib) {
        path = line.substr(arrow + 4);
        break;
      }
    }
    ASSERT_FALSE(path.empty()) << "not in the loader cache";
    // The package owning it; a path through a merged /lib may be listed under /usr/lib.
    RunResult owner = Shell("dpkg -S " + Quote(path) + " 2>/dev/null || dpkg -S " + Quote(fs::canonical(path).string()) +
                      " 2>/dev/null || dpkg -S " + Quote("/usr" + path));
    ASSERT_EQ(owner.status, 0) << path << "\n" << owner.out;
    std::string package = owner.out.substr(0, owner.out.find(':'));
    EXPECT_EQ(pulled.count(package), 1u) << path << " belongs to " << package
                                         << ", which Depends does not pull in: " << Field("Depends");
  }
}

TEST_F(DebPackage, PostinstCreatesTheUserAndDataFolderOnceInAnotherRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "useradd writes a user database only as root";
  // A root folder of its own with copies of this machine's user database;
  // dpkg passes such a folder to maintainer scripts as DPKG_ROOT.
  const std::string root = dir_.File("target");
  RunResult r = Shell("mkdir -p " + Quote(root + "/etc") + " && cp /etc/passwd /etc/group /etc/shadow /etc/gshadow " +
                "/etc/login.defs " + Quote(root + "/etc/") + " && cp -a " + Quote(root_ + "/.") + " " + Quote(root));
  ASSERT_EQ(r.status, 0) << r.out;
  const bool host_had_user = Shell("grep -q '^qel4:' /etc/passwd").status == 0;
  const std::string postinst = dir_.File("control/postinst");
  ASSERT_TRUE(fs::status(postinst).permissions() != fs::perms::none);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    r = RunProgram({postinst, "configure", ""}, CleanEnv({"DPKG_ROOT=" + root}), dir_.Path());
    ASSERT_EQ(r.status, 0) << r.out;
  }
  r = Shell("grep -c '^qel4:' " + Quote(root + "/etc/passwd") + "; grep -c '^qel4:' " + Quote(root + "/etc/group"));
  EXPECT_EQ(r.out, "1\n1\n");
  r = Shell("awk -F: '$1 == \"qel4\" { print $3 \":\" $4 \":\" $6 }' " + Quote(root + "/etc/passwd"));
  const std::string ids = r.out.substr(0, r.out.find(':', r.out.find(':') + 1));
  EXPECT_NE(r.out.find(":/var/lib/qel4\n"), std::string::npos) << r.out;
  for (const char* d : {"/var/lib/qel4", "/var/lib/qel4/acq", "/var/lib/qel4/stowex"}) {
    SCOPED_TRACE(d);
    struct stat st{};
    ASSERT_EQ(stat((root + d).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid), ids);
  }
  struct stat ini{};
  ASSERT_EQ(stat((root + "/etc/qel4/qel4.ini").c_str(), &ini), 0);
  EXPECT_EQ(ini.st_mode & 0777, 0640u);
  EXPECT_EQ(ini.st_uid, 0u);
  // Nothing of it reached this machine's own user database.
  EXPECT_EQ(Shell("grep -q '^qel4:' /etc/passwd").status == 0, host_had_user);
}

}  // namespace packaging_test
