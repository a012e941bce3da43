// picrender as a program: a test-built picture with one object of each
// class painted into a PNG (probe pixels per object and the layer order),
// the zoom, the command line, and the refusals that must leave no output
// file behind and the picture as it was.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "common/cli.h"
#include "graphics/doc/draw_bezier.h"
#include "graphics/doc/draw_bitmap.h"
#include "graphics/doc/draw_ellipse.h"
#include "graphics/doc/draw_group.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/draw_pipe.h"
#include "graphics/doc/draw_poly.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/draw_text.h"
#include "graphics/doc/pic_archive.h"
#include "common/gbk.h"
#include "common/file_io.h"
#include "platform/qt/tests/qt_test_util.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qttest::At;
using qttest::Distance;

// A grey that no object below is painted in, so a probe that finds it has hit bare background.
constexpr COLORREF kBack = 0x808080;

// Makes a T at the end of the layer's list. The layer owns it; the returned pointer is for filling
// in fields and stays good when the list grows, because the list holds pointers and not the
// objects themselves.
template <class T>
T* Add(CPicLayer& layer) {
  auto obj = std::make_unique<T>();
  T* raw = obj.get();
  layer.objects.push_back(std::move(obj));
  return raw;
}

// Sets the four corners in turn around the rectangle: left top, right top, right bottom, left
// bottom. The third and fourth must not be swapped, or the outline would cross itself.
template <class T>
void Frame(T* r, double l, double t, double rr, double b) {
  r->corners[0] = {l, t};
  r->corners[1] = {rr, t};
  r->corners[2] = {rr, b};
  r->corners[3] = {l, b};
}

// A filled shape without an outline, for use as a member of a group or cell. It is handed over by
// unique_ptr, so the caller's push_back takes ownership.
template <class T>
std::unique_ptr<T> FramedMember(double l, double t, double r, double b, COLORREF fill) {
  auto m = std::make_unique<T>();
  Frame(m.get(), l, t, r, b);
  m->fillColor = fill;
  m->color = kNoColor;
  return m;
}

// One object of each class on a 600 x 300 picture, in a grid of 100-unit
// cells; a red square on the top layer covers a blue one below it.
CPicObj TestPicture() {
  CPicObj pic;
  pic.width = 600;
  pic.height = 300;
  pic.backColor = kBack;
  // Layer 0 is the top one: the red square put there must hide the blue one of layer 1 at the same
  // place, which the "top layer" probe checks.
  pic.layers.push_back(std::make_unique<CPicLayer>());
  pic.layers.push_back(std::make_unique<CPicLayer>());
  CPicLayer& top = *pic.layers[0];
  CPicLayer& low = *pic.layers[1];

  // Takes a CDrawPoly pointer, so it serves the line, arrow, polygon, curve and pipe classes
  // alike. The width of 5 lets a probe on the line's axis hit full colour: a line at y 50 covers
  // about 47.5 to 52.5, and the probe reads row 50.
  auto line = [](CDrawPoly* p, std::initializer_list<CFpoint> pts, COLORREF c) {
    p->points.assign(pts);
    p->color = c;
    p->lineWidth = 5;
  };
  // Colours are COLORREF values with red in the lowest byte, so 0x0000FF is red and 0xFF0000 is
  // blue, the reverse of the usual RGB notation.
  line(Add<CDrawPoly>(low), {{10, 50}, {90, 50}}, 0x0000FF);
  line(Add<CDrawLine>(low), {{110, 50}, {190, 50}}, 0x00FF00);
  line(Add<CDrawArrow>(low), {{210, 50}, {290, 50}}, 0xFF0000);
  auto* poly = Add<CDrawPolygon>(low);
  line(poly, {{310, 10}, {390, 10}, {350, 90}}, 0);
  poly->fillColor = 0x00FFFF;
  line(Add<CDrawBezier>(low), {{410, 50}, {450, 50}, {490, 50}}, 0xFF00FF);
  auto* bf = Add<CDrawBezierFill>(low);
  line(bf, {{510, 10}, {590, 10}, {590, 90}, {510, 90}}, kNoColor);
  bf->fillMode = 1;
  bf->fillColor = 0xFFFF00;

  auto* pipe = Add<CDrawPipe>(low);
  line(pipe, {{10, 150}, {90, 150}}, 0x000000);
  pipe->fillColor = 0xFFFFFF;
  auto* group = Add<CDrawGroup>(low);
  group->members.push_back(FramedMember<CDrawRect>(110, 110, 190, 190, 0x008000));
  // Called once the member is in the list, as for the cell below; the group gets no corners of its
  // own here.
  group->SyncFrame();
  auto* cell = Add<CDrawCell>(low);
  cell->members.push_back(FramedMember<CDrawEllipse>(210, 110, 290, 190, 0x008080));
  cell->SyncFrame();
  auto* rect = Add<CDrawRect>(low);
  Frame(rect, 310, 110, 390, 190);
  rect->fillColor = 0x000080;
  auto* ell = Add<CDrawEllipse>(low);
  Frame(ell, 410, 110, 490, 190);
  ell->fillColor = 0x800000;
  ell->color = kNoColor;
  auto* bmp = Add<CDrawBitmap>(low);
  Frame(bmp, 510, 110, 590, 190);
  // The bitmap object carries an encoded file, not pixels, so a tiny PNG is made in memory. Its
  // orange, red 255 and green 128, is what the "image" probe expects as 0x0080FF.
  QImage orange(2, 2, QImage::Format_RGB32);
  orange.fill(qRgb(255, 128, 0));
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  orange.save(&buf, "PNG");
  bmp->imageBytes.assign(png.begin(), png.end());
  // The size is kept beside the bytes and has to agree with them.
  bmp->imageSize = static_cast<uint32_t>(png.size());

  auto* text = Add<CDrawText>(low);
  // Object texts are GBK, hence the conversion from this UTF-8 source. The three characters take 6
  // bytes in GBK against 9 in UTF-8.
  text->text = plat::Utf8ToGbk("中文字");
  text->anchor = {10, 210};
  text->direction = {90, 210};
  text->font.lfHeight = 20;
  text->fillColor = kNoColor;
  auto* mtext = Add<CDrawMtext>(low);
  Frame(mtext, 110, 210, 190, 290);
  auto* val = Add<CDrawTagVal>(low);
  Frame(val, 210, 210, 290, 250);
  val->text = "12.5";

  // Blue and red share one frame, so only the paint order decides which colour shows. The frame
  // also touches the picture's right and bottom edges, 600 and 300.
  auto* blue = Add<CDrawRect>(low);
  Frame(blue, 560, 260, 600, 300);
  blue->fillColor = 0xFF0000;
  auto* red = Add<CDrawRect>(top);
  Frame(red, 560, 260, 600, 300);
  red->fillColor = 0x0000FF;
  return pic;
}

// One run of the program beside this test: its exit status and what it
// wrote on standard output and error.
struct RunResult {
  int rc = -1;
  std::string out, err;
};

// Runs picrender with `args`. Run by root, it runs as the unprivileged user
// 65534, so that file modes refuse it as they refuse an ordinary user.
RunResult RunPicrender(const std::vector<std::string>& args) {
  // The captured output goes to a directory of its own, so that its files do not show up when a
  // test lists the directory it checks for leftovers.
  qel_test::TempDir io("picrender_io");
  const std::string out_path = io.File("out"), err_path = io.File("err");
  // The program is looked up in the directory of the running test binary, not in the working
  // directory or PATH.
  const std::string exe = (fs::read_symlink("/proc/self/exe").parent_path() / "picrender").string();
  std::vector<std::string> words = {exe};
  words.insert(words.end(), args.begin(), args.end());
  // The pointers lead into the strings of `words`, which must therefore stay alive and unchanged
  // until execv; the null at the end is what execv stops at. All of it is built before the fork,
  // leaving the child little more than system calls.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  RunResult r;
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    // Opened before the change of user: under root the unprivileged user may have no right to
    // create files here, but descriptors already open keep working after setuid and across execv.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    // The order matters: groups and group id go first, because after setuid the process no longer
    // has the right to change them. Exit status 126 marks a failure here, 127 one of the
    // redirection or of execv, so neither passes for the program's own 0, 1 or 2.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return r;
  // A program ended by a signal gives -1, the same as a failed fork or wait, so a crash cannot
  // match an expected status.
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = io.Read("out");
  r.err = io.Read("err");
  return r;
}

// Gives each test a fresh directory and keeps the last run, so that a test can check the status
// first and the captured texts afterwards. Each call of Run replaces them, including the string
// Err refers to.
class PicRender : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.Ok());
    dir_ = tmp_.Dir();
    // Open to the program's user (it runs unprivileged under root).
    ASSERT_EQ(chmod(tmp_.Dir().c_str(), 0777), 0);
  }

  int Run(const std::vector<std::string>& args) {
    last_ = RunPicrender(args);
    return last_.rc;
  }
  const std::string& Err() const { return last_.err; }
  std::string Path(const char* name) { return (dir_ / name).string(); }

  qel_test::TempDir tmp_{"picrender_test"};
  fs::path dir_;
  RunResult last_;
};

// Counts the pixels near black in a rectangle whose right and bottom edges are excluded. Text is
// checked this way because its exact pixels depend on the font: the first text's box of 80 x 25
// has 2000 pixels, of which more than 60 must be dark.
int DarkIn(const QImage& img, int l, int t, int r, int b) {
  int n = 0;
  for (int y = t; y < b; ++y)
    for (int x = l; x < r; ++x) n += Distance(At(img, x, y), 0) < 100;
  return n;
}

// Stores the picture and runs the program on the file, so that storing, loading, painting and PNG
// encoding are tested together. Each probe carries a name, which tells the failing object.
TEST_F(PicRender, PaintsOneObjectOfEachClass) {
  CPicObj pic = TestPicture();
  std::string error;
  ASSERT_TRUE(StorePictureFile(Path("all.ym"), pic, &error)) << error;
  ASSERT_EQ(Run({Path("all.ym"), Path("all.png")}), 0) << Err();
  QImage img(QString::fromStdString(Path("all.png")));
  ASSERT_FALSE(img.isNull());
  ASSERT_EQ(img.width(), 600);
  ASSERT_EQ(img.height(), 300);
  struct Probe {
    const char* what;
    int x, y;
    COLORREF want;
  } probes[] = {
      {"polyline", 50, 50, 0x0000FF},  {"line", 150, 50, 0x00FF00},
      {"arrow", 240, 50, 0xFF0000},     {"polygon", 350, 40, 0x00FFFF},
      {"curve", 450, 50, 0xFF00FF},     {"closed curve", 550, 50, 0xFFFF00},
      {"group", 150, 150, 0x008000},    {"cell", 250, 150, 0x008080},
      {"rectangle", 350, 150, 0x000080}, {"ellipse", 450, 150, 0x800000},
      {"ellipse corner", 412, 112, kBack}, {"image", 550, 150, 0x0080FF},
      {"multi-line fill", 180, 280, 0xFFFFFF}, {"top layer", 580, 280, 0x0000FF},
      {"background", 5, 295, kBack},
  };
  // A small tolerance is allowed on colours. The "ellipse corner" probe shows that a real ellipse
  // is filled and not its frame: (412, 112) is 38 units from the centre (450, 150) both ways,
  // about 54 in all, beyond the radius of 40.
  for (const Probe& p : probes) {
    EXPECT_LE(Distance(At(img, p.x, p.y), p.want), 10) << p.what;
  }
  EXPECT_NE(At(img, 50, 150), kBack);  // the pipe
  EXPECT_GT(DarkIn(img, 10, 210, 90, 235), 60);    // the text
  EXPECT_GT(DarkIn(img, 114, 214, 186, 240), 30);  // the multi-line text
  EXPECT_GT(DarkIn(img, 250, 215, 287, 245), 15);  // the value, right-aligned
  // The left part of the same frame must hold no dark pixel at all; with the count above this
  // tells right alignment from centred or left-aligned text.
  EXPECT_EQ(DarkIn(img, 214, 215, 240, 245), 0);
  qttest::DumpOnFailure(img);

  // Zoom 2: twice the size, the same objects at twice the coordinates.
  ASSERT_EQ(Run({Path("all.ym"), Path("z2.png"), "--zoom", "2"}), 0) << Err();
  QImage z2(QString::fromStdString(Path("z2.png")));
  ASSERT_EQ(z2.width(), 1200);
  // Halved, the points are (350, 150) in the rectangle and (580, 280) in the red square, so
  // positions and layer order are both checked at zoom 2.
  EXPECT_LE(Distance(At(z2, 700, 300), 0x000080), 10);
  EXPECT_LE(Distance(At(z2, 1160, 560), 0x0000FF), 10);
}

// Every refusal: the exit status, the one line on standard error naming the
// file and the cause (or the usage after it), no file made or changed.
TEST_F(PicRender, RefusalsWriteNothing) {
  CPicObj pic = TestPicture();
  std::string error;
  ASSERT_TRUE(StorePictureFile(Path("good.ym"), pic, &error)) << error;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(StorePicture(pic, &bytes));
  const std::string good_bytes(bytes.begin(), bytes.end());
  // Half an archive has a good beginning and breaks off inside. The full bytes were copied before
  // this, as good.ym and ro/pic.ym are compared with them later.
  bytes.resize(bytes.size() / 2);
  ASSERT_TRUE(plat::WriteFileBytes(Path("cut.ym"), bytes));
  // Only the width changes: at zoom 2 it gives 10000, above 8192, while the height gives 600. Zoom
  // 1 would pass the limit.
  pic.width = 5000;
  ASSERT_TRUE(StorePictureFile(Path("big.ym"), pic));
  ASSERT_TRUE(tmp_.Write("secret.ym", good_bytes));
  ASSERT_EQ(chmod(Path("secret.ym").c_str(), 0), 0);
  ASSERT_EQ(mkdir(Path("folder.ym").c_str(), 0755), 0);
  // A hard link and a symbolic link reach the same file under other names, so comparing path
  // strings would not find that the output is the input.
  ASSERT_EQ(link(Path("good.ym").c_str(), Path("hard.ym").c_str()), 0);
  ASSERT_EQ(symlink("good.ym", Path("soft.ym").c_str()), 0);
  // A folder the program may not write in: root's own under root (the
  // program then runs unprivileged), read-only otherwise.
  ASSERT_EQ(mkdir(Path("ro").c_str(), 0755), 0);
  ASSERT_TRUE(tmp_.Write("ro/pic.ym", good_bytes));
  if (geteuid() != 0) {
    ASSERT_EQ(chmod(Path("ro").c_str(), 0555), 0);
  }
  // Has to come after the last fixture is made, or that fixture would count as a leftover in each
  // case.
  const std::vector<std::string> before = tmp_.List();

  const std::string good = Path("good.ym");
  const std::string usage = "usage: picrender PICTURE.ym OUT.png [--zoom Z]\n";
  const std::string same = ": is also the input; the output never replaces it\n";
  // Where two causes apply, the expected text fixes which is reported: for ro/pic.ym given twice
  // it is the input being the output, not the folder's missing write permission. Cases without
  // `whole` compare the beginning alone, because a usage text or archive detail may follow.
  const struct {
    const char* what;
    std::vector<std::string> args;
    int rc;
    std::string err;      // standard error begins with this
    bool whole = false;   // ... and is nothing more
  } kCases[] = {
      {"no arguments", {}, 2, "picrender: a picture and an output file are expected\n" + usage},
      {"one file", {good}, 2, "picrender: a picture and an output file are expected\n" + usage},
      {"three files", {good, Path("a.png"), Path("b.png")}, 2, "picrender: a picture and an output file are expected\n"},
      {"unknown option", {good, Path("a.png"), "--bogus"}, 2, "picrender: unknown option '--bogus'\n" + usage},
      {"zoom not a number", {good, Path("a.png"), "--zoom", "x"}, 2, "picrender: --zoom needs a number\n" + usage},
      {"zoom without value", {good, Path("a.png"), "--zoom"}, 2, "picrender: --zoom needs a number\n"},
      {"missing picture", {Path("missing.ym"), Path("a.png")}, 1,
       "picrender: " + Path("missing.ym") + ": No such file or directory\n", true},
      {"unreadable picture", {Path("secret.ym"), Path("a.png")}, 1,
       "picrender: " + Path("secret.ym") + ": Permission denied\n", true},
      {"picture is a folder", {Path("folder.ym"), Path("a.png")}, 1,
       "picrender: " + Path("folder.ym") + ": Is a directory\n", true},
      {"output is the picture", {good, good}, 1, "picrender: " + good + same, true},
      {"output is the picture by another path", {good, tmp_.Dir() + "/./good.ym"}, 1,
       "picrender: " + tmp_.Dir() + "/./good.ym" + same, true},
      {"output is a hard link of the picture", {good, Path("hard.ym")}, 1, "picrender: " + Path("hard.ym") + same, true},
      {"output is a link to the picture", {good, Path("soft.ym")}, 1, "picrender: " + Path("soft.ym") + same, true},
      {"output is a folder", {good, Path("folder.ym")}, 1,
       "picrender: " + Path("folder.ym") + ": Is a directory\n", true},
      {"output folder not writable", {good, Path("ro/a.png")}, 1,
       "picrender: " + Path("ro/a.png") + ": Permission denied\n", true},
      {"output is the picture in a folder not writable", {Path("ro/pic.ym"), Path("ro/pic.ym")}, 1,
       "picrender: " + Path("ro/pic.ym") + same, true},
      {"output folder missing", {good, Path("none/a.png")}, 1,
       "picrender: " + Path("none/a.png") + ": No such file or directory\n", true},
      {"cut picture", {Path("cut.ym"), Path("a.png")}, 1, "picrender: " + Path("cut.ym") + ": "},
      {"too large", {Path("big.ym"), Path("a.png"), "--zoom=2"}, 1, "picrender: " + Path("big.ym") + ": the output would be 10000 x 600 pixels; at most 8192 x 8192 are written\n", true},
      {"zoom not positive", {Path("big.ym"), Path("a.png"), "--zoom", "-1"}, 1,
       "picrender: " + Path("big.ym") + ": the zoom must be a positive number\n", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.args), c.rc);
    EXPECT_EQ(last_.out, "");
    if (c.whole) {
      EXPECT_EQ(Err(), c.err);
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(Err().rfind(c.err, 0), 0u) << Err();
    }
    EXPECT_EQ(tmp_.List(), before);
    EXPECT_EQ(tmp_.Read("good.ym"), good_bytes);
    // The folder is counted by itself: pic.ym must remain its single entry, which would show up a
    // temporary file left there.
    EXPECT_EQ(std::distance(fs::directory_iterator(Path("ro")), fs::directory_iterator{}), 1);
    EXPECT_EQ(tmp_.Read("ro/pic.ym"), good_bytes);
  }
  // A cut picture names the byte where the archive broke off, on one line.
  Run({Path("cut.ym"), Path("a.png")});
  EXPECT_NE(Err().find("at byte"), std::string::npos) << Err();
  EXPECT_EQ(std::count(Err().begin(), Err().end(), '\n'), 1) << Err();
  // Gives the owner write permission again, without which an ordinary user could not delete pic.ym
  // when the directory is cleaned up.
  chmod(Path("ro").c_str(), 0755);
}

// Besides the text, an empty standard error is checked, since these answers are results and not
// failures.
TEST_F(PicRender, HelpAndVersionAnswerOnStandardOutput) {
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_EQ(last_.out.rfind("usage: picrender PICTURE.ym OUT.png [--zoom Z]\n", 0), 0u) << last_.out;
  EXPECT_EQ(Err(), "");
  EXPECT_EQ(Run({"-h"}), 0);
  EXPECT_EQ(last_.out.rfind("usage: picrender", 0), 0u);
  EXPECT_EQ(Run({"--version"}), 0);
  EXPECT_EQ(last_.out, std::string("picrender ") + qelcli::kVersion + "\n");
  EXPECT_EQ(Err(), "");
  // Before any file is looked at.
  EXPECT_EQ(Run({Path("missing.ym"), Path("a.png"), "--version"}), 0);
  // The directory is new for this test, so an empty list means that neither a picture nor a PNG
  // was made.
  EXPECT_EQ(tmp_.List(), std::vector<std::string>{});
}

}  // namespace
