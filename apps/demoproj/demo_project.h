// The demonstration's HMI folder as the run-time program reads it:
//   DIR/ymrun.ini                    [local] project=demo, indexpic=main.ym
//   DIR/project/demo/demo.ymp        local tags and the database connection
//   DIR/project/demo/view/main.ym    the start picture (demo_picture.h)
#pragma once

#include <string>

class CPrjData;

namespace demoproj {

inline constexpr const char* kProjectName = "demo";
inline constexpr const char* kStartPicture = "main.ym";

// Entry 0 of the project's connection list.
struct Connection {
  std::string address;  // dotted IPv4
  int port = 0;
  std::string user;
  std::string password;  // at most 15 bytes; stored protected
};

// The project: the system tags "@suser" (type 6) and "@dwpower" (type 2),
// the local tag the clock script writes, and the connection as entry 0
// (its password in the clear in memory; saving protects it). False with
// the reason for a text that does not fit its field.
bool BuildDemoProject(const Connection& connection, CPrjData* prj, std::string* error);

// The text of ymrun.ini (GBK; ASCII here), CR LF lines.
std::string YmrunIniText();

// Writes the three files (folders made as needed; each file replaced
// crash-safely). `compiler` is the script compiler program. False with the
// reason in *error; files written before a failure stay.
bool WriteDemoFolder(const std::string& dir, const Connection& connection, const std::string& compiler,
                     std::string* error);

}  // namespace demoproj
