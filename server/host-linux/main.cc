/*
 * Hands the command line to DaemonMain, whose result becomes the exit status.
 */
#include "server/host-linux/daemon.h"

int main(int argc, char** argv) { return DaemonMain(argc, argv); }
