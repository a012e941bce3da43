// The server's working folders (workdir, its logs/ and data/): made at
// start with the reason of a failure as the system tells it, or only looked
// at, for a settings check that must not create anything.
#pragma once

#include <string>

// Creates the folder and every missing parent (mode 0775). False with
// "<folder>: <system error text>" in why, or "<folder> at <part>: ..." when
// a parent part failed.
bool CreateFolder(const std::string& path, std::string* why);

// Whether CreateFolder would give a folder the server can write in, without
// creating anything: the folder exists and is writable, or the nearest part
// that exists is a writable folder. False with the reason in why.
bool ProbeFolder(const std::string& path, std::string* why);
