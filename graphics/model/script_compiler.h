// The compile step of picture scripts: the script compiler program is run
// on the source and its byte code is taken back. Every compile gets a
// private folder of its own (from mkdtemp in the temporary folder) that is
// the compiler's current directory, holds the three files of a compile
// ("csstmp.sc" the source, "cscerr.txt" the compiler's messages,
// "csstmp.so" the byte code) and is removed afterwards; so compiles never
// overlap, whichever process or thread runs them, and the compiler's own
// folder may stay read-only.
//
// A compile never loses working code: the byte code goes into a block of
// its own and replaces the script's code only when the compile succeeded.
// Failures that leave no messages of the compiler's (it could not start, it
// ran over its time, it made no code) are reported as one counted line of
// our own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "graphics/doc/action.h"

// Byte code blocks hold 1 to this many bytes.
inline constexpr size_t kMaxCompiledBytes = CBinObj::kMaxSize;

// One compile job, made for one compile.
class CScriptCompiler {
 public:
  CScriptCompiler(std::string sourceText, std::string compiler)
      : compilerPath(std::move(compiler)), source(std::move(sourceText)) {}

  std::string errorText;   // the compiler's messages, CR LF lines (GBK)
  std::string secondText;  // cleared with the error text
  std::string workFolder;  // this compile's private folder, while it runs
  std::string compilerPath;
  std::string source;

  // Runs one compile. 1 when *block received the byte code; 0 otherwise,
  // with *block untouched and, unless the source is empty, errorText
  // holding at least one CR LF line.
  int Compile(std::vector<uint8_t>* block);

  // How long the compiler may run (10 s; tests shorten it).
  static void SetTimeLimit(std::chrono::milliseconds limit);
  static std::chrono::milliseconds TimeLimit();
};

// The compiler program for a path as pictures' hosts name it: backslashes
// become slashes, a final ".exe" goes, and a relative path is taken beside
// the running program ("sc\quillc.exe" is sc/quillc there). Empty for an
// empty path.
std::string ResolveCompilerPath(const std::string& path);

// Byte code files are read with LoadCompiledFile (action.h).

// The compiler's messages as the script editor shows them: a CR before the
// last two characters becomes LF and two tabs, a CR among the last two is
// dropped, LF is dropped, every other byte is copied. Appends to *out and
// returns the number of CR characters.
int ReformatCompileErrors(const std::string& errorText, std::string* out);

// A script's compile: an empty source is skipped (0, block unchanged);
// otherwise the source is compiled and, on success, replaces *block (0
// errors); on failure *block stays as it was and the reformatted messages
// are appended to *message; the number of error lines.
int CompileScriptSource(const std::string& source, const std::string& compilerPath,
                        std::vector<uint8_t>* block, std::string* message);
