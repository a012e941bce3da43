// A stand-in for the script compiler in the compile tests. What it does is
// chosen by the first word of the source it is given (csstmp.sc in its
// current directory):
//   report       code = its arguments, folder, input and open descriptors
//   ok N         code of N bytes, empty messages
//   lines        two CR LF message lines, no code
//   nocr         one message without a line end
//   nomessages   code but no message file
//   empty        empty messages, empty code
//   big          empty messages, code of 4194304 bytes
//   nocode       empty messages, no code file
//   hang PATH    starts a grandchild, writes "child grandchild" pids to
//                PATH, then waits forever
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

void Put(const char* name, const std::string& bytes) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::ifstream in("csstmp.sc", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string source = ss.str();
  in.close();
  std::istringstream words(source);
  std::string cmd;
  words >> cmd;

  if (cmd == "report") {
    std::string r;
    for (int i = 0; i < argc; ++i) r += std::string(argv[i]) + "|";
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) return 2;
    r += std::string(cwd) + "|";
    char c;
    r += read(0, &c, 1) == 0 ? "stdin-empty|" : "stdin-data|";
    for (int fd = 0; fd < 64; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) r += std::to_string(fd) + ",";
    }
    r += "|" + source;
    Put("cscerr.txt", "");
    Put("csstmp.so", r);
  } else if (cmd == "ok") {
    size_t n = 0;
    words >> n;
    Put("cscerr.txt", "");
    Put("csstmp.so", std::string(n, 'c'));
  } else if (cmd == "lines") {
    Put("cscerr.txt", "line one\r\nline two\r\n");
  } else if (cmd == "nocr") {
    Put("cscerr.txt", "only text");
  } else if (cmd == "nomessages") {
    Put("csstmp.so", "code");
  } else if (cmd == "empty") {
    Put("cscerr.txt", "");
    Put("csstmp.so", "");
  } else if (cmd == "big") {
    Put("cscerr.txt", "");
    Put("csstmp.so", std::string(4194304, 'b'));
  } else if (cmd == "nocode") {
    Put("cscerr.txt", "");
  } else if (cmd == "hang") {
    std::string path;
    words >> path;
    pid_t gc = fork();
    if (gc == 0) {
      for (;;) pause();
    }
    {
      std::ofstream f(path + ".tmp");
      f << getpid() << " " << gc;
    }
    std::rename((path + ".tmp").c_str(), path.c_str());
    for (;;) pause();
  }
  return 0;
}
