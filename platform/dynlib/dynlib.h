// Loading shared libraries. Only absolute paths are loaded, so what a
// program loads never depends on the working directory or the library
// search path: programs join bare names to their own folder (or a plug-in
// folder) first.
#pragma once

#include <string>
#include <string_view>

namespace plat {

using HMODULE = void*;

// dlopen with RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE. Null for a null, empty
// or relative path and when loading fails (see LastLoadError).
HMODULE LoadLibrary(const char* path);
// Null for a null module or name, or a missing symbol.
void* GetProcAddress(HMODULE module, const char* name);
// False for a null module or when the system refuses. The library's code
// stays mapped (RTLD_NODELETE), so pointers taken from it stay valid.
bool FreeLibrary(HMODULE module);
// Why the last LoadLibrary or GetProcAddress on this thread failed.
std::string LastLoadError();

// The folder of the running program (/proc/self/exe), with a trailing '/';
// empty when it cannot be determined.
std::string ProgramFolder();
// ProgramFolder() + name for a bare file name; empty when the name is
// empty, ".", "..", or holds a '/' (so it cannot leave the folder).
std::string InProgramFolder(std::string_view bareName);

}  // namespace plat
