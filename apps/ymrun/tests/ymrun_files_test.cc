// ymrun.ini, the paths built from names and the bounded picture read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "apps/ymrun/ymrun_app.h"
#include "apps/ymrun/ymrun_ini.h"
#include "apps/ymrun/ymrun_paths.h"
#include "common/gbk.h"
#include "testsupport/temp_dir.h"

namespace ymrun_files_test {
namespace {

using ymrun::CIniConfig;

const std::string kGbkProject = plat::Utf8ToGbk("泵站");  // a GBK project name

struct IniCase {
  const char* what;
  std::string text;
  std::string project, indexpic;  // GBK
};

TEST(YmrunIni, Table) {
  // Values come out in GBK whatever the file holds: with the UTF-8 mark the text is converted,
  // without it the GBK bytes are taken as stored. In the 0xFF row, indexpic follows the byte and
  // so is not read, while project before it counts.
  const IniCase cases[] = {
      {"plain", "[local]\nproject=demo\nindexpic=main.ym\n", "demo", "main.ym"},
      {"names without regard to case, CRLF", "[LOCAL]\r\nProject = demo\r\nINDEXPIC=main.ym\r\n", "demo", "main.ym"},
      {"other sections and keys ignored", "[other]\nproject=x\n[local]\nfoo=1\nproject=demo\n", "demo", ""},
      {"GBK value", "[local]\nproject=" + kGbkProject + "\n", kGbkProject, ""},
      {"UTF-8 with its mark", "\xEF\xBB\xBF[local]\nproject=\xE6\xB3\xB5\xE7\xAB\x99\nindexpic=a.ym\n", kGbkProject,
       "a.ym"},
      {"comments and empty lines", "; note\n\n[local] ; here\nproject=demo ; the project\n", "demo", ""},
      {"the later key wins", "[local]\nproject=a\nproject=b\n", "b", ""},
      {"keys before any section", "project=a\n[local]\nindexpic=p.ym", "", "p.ym"},
      {"a byte 0xFF ends the text", "[local]\nproject=a\n\xFFindexpic=p.ym\n", "a", ""},
      {"empty", "", "", ""},
  };
  for (const IniCase& c : cases) {
    CIniConfig ini;
    ini.ParseSettingsText(c.text);
    EXPECT_EQ(ini.Settings().project, c.project) << c.what;
    EXPECT_EQ(ini.Settings().indexpic, c.indexpic) << c.what;
  }
}

TEST(YmrunIni, FileReading) {
  qel_test::TempDir dir("ymrun_ini");
  ASSERT_TRUE(dir.Ok());
  ASSERT_TRUE(dir.Write("ymrun.ini", "[local]\nproject=demo\nindexpic=main.ym\n"));
  {
    CIniConfig ini;
    ASSERT_TRUE(ini.ReadSettings(dir / "ymrun.ini"));
    EXPECT_EQ(ini.Settings().project, "demo");
    EXPECT_EQ(ini.Settings().indexpic, "main.ym");
  }
  CIniConfig missing;
  EXPECT_FALSE(missing.ReadSettings(dir / "none.ini"));
  ASSERT_EQ(mkdir((dir / "folder.ini").c_str(), 0755), 0);
  CIniConfig folder;
  EXPECT_FALSE(folder.ReadSettings(dir / "folder.ini")) << "a folder is no settings file";
  // Extends the file to one byte over the bound without writing that much; the read must fail
  // although valid settings still stand at the start.
  ASSERT_EQ(truncate((dir / "ymrun.ini").c_str(), static_cast<off_t>(ymrun::kMaxIniBytes) + 1), 0);
  CIniConfig big;
  EXPECT_FALSE(big.ReadSettings(dir / "ymrun.ini")) << "over the size bound";
}

TEST(YmrunPaths, ProjectAndPictures) {
  // The folder may come with or without its closing slash; the result is the same.
  EXPECT_EQ(ymrun::ProjectFilePath("/hmi/", "demo"), "/hmi/project/demo/demo.ymp");
  EXPECT_EQ(ymrun::ProjectFilePath("/hmi", "demo"), "/hmi/project/demo/demo.ymp");
  EXPECT_EQ(ymrun::PictureFolder("/hmi/", "demo"), "/hmi/project/demo/view/");
  // Names are GBK and paths are UTF-8, so this one changes its bytes on the way.
  EXPECT_EQ(ymrun::ProjectFilePath("/hmi/", kGbkProject), "/hmi/project/泵站/泵站.ymp");

  struct Case {
    std::string name;
    std::string want;  // empty: refused
  };
  const std::string view = "/hmi/project/demo/view/";
  // Backslashes count as slashes. Refused are a leading or trailing slash, an empty part, and a
  // part that is . or .., at the start or further in. The longest name has 511 bytes.
  const Case cases[] = {
      {"main.ym", view + "main.ym"},
      {"sub\\p2.ym", view + "sub/p2.ym"},
      {"sub/p2.ym", view + "sub/p2.ym"},
      {plat::Utf8ToGbk("画面.ym"), view + "画面.ym"},
      {"", ""},
      {"/etc/passwd", ""},
      {"\\etc\\passwd", ""},
      {"../x.ym", ""},
      {"sub/../../x.ym", ""},
      {"./x.ym", ""},
      {"a//b.ym", ""},
      {"dir/", ""},
      {std::string(511, 'a'), view + std::string(511, 'a')},
      {std::string(512, 'a'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ymrun::PicturePath(view, c.name), c.want) << c.name;
  // A project name is a single folder name, so the separators that a picture name may contain are
  // refused here.
  for (const char* bad : {"", "a/b", "a\\b", "..", "."})
    EXPECT_EQ(ymrun::ProjectFilePath("/hmi/", bad), "") << bad;
}

TEST(YmrunPaths, TakeName) {
  std::string out;
  EXPECT_FALSE(ymrun::TakeName(nullptr, &out));
  EXPECT_TRUE(ymrun::TakeName("p2.ym", &out));
  EXPECT_EQ(out, "p2.ym");
  // The two sides of the limit: with its closing zero byte, a name of 511 fills 512 bytes.
  const std::string n511(511, 'x'), n512(512, 'x');
  EXPECT_TRUE(ymrun::TakeName(n511.c_str(), &out));
  EXPECT_EQ(out.size(), 511u);
  EXPECT_FALSE(ymrun::TakeName(n512.c_str(), &out)) << "names of 512 bytes or more are refused";
}

TEST(YmrunPaths, PictureFileBounds) {
  qel_test::TempDir dir("ymrun_pic");
  ASSERT_TRUE(dir.Ok());
  ASSERT_TRUE(dir.Write("p.ym", "abc"));
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(ymrun::ReadPictureFile(dir / "p.ym", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_FALSE(ymrun::ReadPictureFile(dir / "none.ym", &bytes));
  // The buffer still held abc from the read before, so this shows that a failed read empties it.
  EXPECT_TRUE(bytes.empty());
  ASSERT_EQ(mkdir((dir / "d.ym").c_str(), 0755), 0);
  EXPECT_FALSE(ymrun::ReadPictureFile(dir / "d.ym", &bytes)) << "only regular files";
  ASSERT_TRUE(dir.Write("big.ym", ""));
  ASSERT_EQ(truncate((dir / "big.ym").c_str(), static_cast<off_t>(ymrun::kMaxPictureBytes)), 0);
  EXPECT_TRUE(ymrun::ReadPictureFile(dir / "big.ym", &bytes)) << "64 MB is still read";
  EXPECT_EQ(bytes.size(), ymrun::kMaxPictureBytes);
  ASSERT_EQ(truncate((dir / "big.ym").c_str(), static_cast<off_t>(ymrun::kMaxPictureBytes) + 1), 0);
  EXPECT_FALSE(ymrun::ReadPictureFile(dir / "big.ym", &bytes)) << "over 64 MB";
  EXPECT_TRUE(bytes.empty());
  // PicturePath answers a refused name with an empty path, and a read with that path must then
  // fail too.
  EXPECT_FALSE(ymrun::ReadPictureFile("", &bytes));
}

}  // namespace
}  // namespace ymrun_files_test

namespace ymrun_files_test {
namespace {

// Seeded mutations of a settings file and of picture names: the reader
// keeps its bounds and a path built from any name stays in its folder.
TEST(YmrunFiles, SeededMutations) {
  // The fixed seed gives the same 3000 texts in each run, so a failure can be repeated.
  std::mt19937 rng(4301);
  const std::string seed = "\xEF\xBB\xBF[local]\r\nproject=demo\r\nindexpic=sub\\main.ym\r\n[x]\nproject=y\n";
  const std::string pieces[] = {"[", "]", "=", ";", "\n", "\r", "\\", "/", "..", ".", "\xFF", "\xEF\xBB\xBF",
                                std::string(1, '\0'), "LOCAL", "project", "indexpic", std::string(300, 'a')};
  const std::string folder = "/hmi/project/demo/view/";
  for (int round = 0; round < 3000; ++round) {
    std::string text = seed;
    for (int edits = 1 + static_cast<int>(rng() % 6); edits > 0; --edits) {
      // An emptied text has no position to draw: this avoids a remainder by 0, and an insert at 0
      // starts the text anew.
      const size_t at = text.empty() ? 0 : rng() % text.size();
      switch (rng() % 4) {
        case 0: text.insert(at, pieces[rng() % std::size(pieces)]); break;
        case 1: if (!text.empty()) text.erase(at, 1 + rng() % 8); break;
        case 2: if (!text.empty()) text[at] = static_cast<char>(rng()); break;
        default: text.insert(at, 1, static_cast<char>(rng())); break;
      }
    }
    CIniConfig ini;
    ini.ParseSettingsText(text);
    ASSERT_LE(ini.Settings().project.size(), static_cast<size_t>(CIniConfig::kValueMax));
    ASSERT_LE(ini.Settings().indexpic.size(), static_cast<size_t>(CIniConfig::kValueMax));
    // The raw text is tried as a name as well, which brings line ends, brackets and damaged bytes
    // into it; 600 bytes reach past the limit of 511.
    for (const std::string& name : {ini.Settings().indexpic, text.substr(0, 600)}) {
      const std::string path = ymrun::PicturePath(folder, name);
      // An empty path is a refusal, which is a right answer for a damaged name; the checks below
      // concern the accepted ones.
      if (path.empty()) continue;
      ASSERT_EQ(path.compare(0, folder.size(), folder), 0) << path;
      const std::string rest = path.substr(folder.size());
      ASSERT_FALSE(rest.empty());
      ASSERT_NE(rest.front(), '/') << path;
      // The added slashes let one search find a .. at the start, in the middle or at the end: a
      // rest of a/.. becomes /a/../.
      ASSERT_EQ(("/" + rest + "/").find("/../"), std::string::npos) << path;
      ASSERT_EQ(("/" + rest + "/").find("/./"), std::string::npos) << path;
      // A zero byte would end the path early for the system calls, which would then open another
      // file than the one checked.
      ASSERT_EQ(rest.find('\0'), std::string::npos) << path;
    }
    const std::string project = ymrun::ProjectFilePath("/hmi/", ini.Settings().project);
    if (!project.empty()) {
      ASSERT_EQ(project.find("/../"), std::string::npos) << project;
    }
  }
}

TEST(GrabNames, SecondGrab) {
  // The -2 goes before the extension. A dot in a folder name does not begin one, and neither does
  // the dot that starts a file name, so .hidden gets its -2 at the end.
  const std::pair<const char*, const char*> cases[] = {
      {"shot.png", "shot-2.png"},
      {"/tmp/a.b/shot.png", "/tmp/a.b/shot-2.png"},
      {"/tmp/a.b/shot", "/tmp/a.b/shot-2"},
      {"shot", "shot-2"},
      {"/tmp/.hidden", "/tmp/.hidden-2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ymrun::GrabSequence::SecondName(in), want) << in;
}

}  // namespace
}  // namespace ymrun_files_test
