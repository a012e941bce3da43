// qel4tool from a shell: tags, history, statistics, volumes, accounts and
// roles of one database, without windows. The login password is the first
// line of standard input (asked without echo on a terminal). Texts are GBK
// inside and UTF-8 on the console. Exit status: 0 done; 1 the login failed
// (one line: server, account, cause), the server refused (the library's
// text) or a file could not be read or written; 2 usage or a failed check.
#include "apps/qel4tool/shell.h"

int main(int argc, char** argv) { return qel4tool::ShellMain(argc, argv); }
