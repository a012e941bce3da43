/*
 * Supplies the drawing interface with its Qt services: an image decoder and a factory for
 * text-measuring contexts. InstallQtBackend prepares the process and then registers both
 * functions, which are reached through those hooks afterwards. Decoding checks the header's claims
 * before any pixels are read, and every failure comes back as an empty Image.
 */
#include "platform/qt/qt_backend.h"

#include <QBuffer>
#include <QByteArray>
#include <QGuiApplication>
#include <QImageReader>
#include <climits>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/qt/qt_dc.h"
#include "platform/qt/qt_image.h"

namespace plat {
namespace {

// A context on a one-pixel surface, for measuring text only.
struct MeasureSurface {
  QImage image{1, 1, QImage::Format_RGB32};
};
// Bases are constructed in declaration order, so MeasureSurface must stay first: QtDc receives the
// address of an image that already exists.
class QtMeasureDc : private MeasureSurface, public QtDc {
 public:
  QtMeasureDc() : MeasureSurface(), QtDc(&image) {}
};

std::unique_ptr<Dc> MakeMeasureDc() { return std::make_unique<QtMeasureDc>(); }

bool IsAllowedFormat(const QByteArray& f) {
  return f == "bmp" || f == "jpeg" || f == "jpg" || f == "gif" || f == "png" || f == "tiff" ||
         f == "tif";
}

}  // namespace

Image DecodeImageQt(std::span<const uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) return Image();
  // Wraps the caller's bytes without copying; they need to stay valid only until this function
  // returns.
  QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  if (!buffer.open(QIODevice::ReadOnly)) return Image();
  QImageReader reader(&buffer);
  // The bytes say what they are; nothing else does.
  reader.setDecideFormatFromContent(true);
  if (!IsAllowedFormat(reader.format().toLower())) return Image();
  // Read without decoding the pixels, so an oversized picture is turned away cheaply.
  const QSize size = reader.size();
  if (!size.isValid() || size.width() <= 0 || size.height() <= 0 ||
      size.width() > kMaxImageSide || size.height() > kMaxImageSide) {
    return Image();
  }
  // Computed in 64 bits at 4 bytes a pixel: 4096 x 4096 is exactly 64 MiB and passes, while 16384
  // x 16384 fits the side limit but needs 1 GiB.
  const int64_t pixelBytes = int64_t{size.width()} * size.height() * 4;
  if (pixelBytes > int64_t{kMaxImageMegabytes} << 20) return Image();
  QImage img;
  if (!reader.read(&img) || img.isNull()) return Image();
  if (img.width() > kMaxImageSide || img.height() > kMaxImageSide) return Image();
  img.convertTo(QImage::Format_ARGB32_Premultiplied);
  if (img.isNull()) return Image();
  // Taken before the move below empties img.
  const int w = img.width(), h = img.height();
  return Image(w, h, std::make_shared<QtImagePixels>(std::move(img)));
}

void InstallQtBackend() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Environment changes come before the application is created, since Qt reads them while
    // starting; values already set win.
    if (qEnvironmentVariableIsEmpty("FONTCONFIG_FILE")) {
      // The font aliases beside the program, when it has them.
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (!ec) {
        const auto conf = exe.parent_path() / "fonts.conf";
        if (std::filesystem::is_regular_file(conf, ec)) qputenv("FONTCONFIG_FILE", conf.c_str());
      }
    }
    if (QGuiApplication::instance() == nullptr) {
      if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
      // QGuiApplication keeps referring to argc and argv, so they must be static to outlive this
      // lambda.
      static int argc = 1;
      static char arg0[] = "qel";
      static char* argv[] = {arg0, nullptr};
      // Lives as long as the process; Qt's own teardown at exit is not
      // worth the ordering trouble.
      static QGuiApplication* app = new QGuiApplication(argc, argv);
      (void)app;
    }
    QImageReader::setAllocationLimit(kMaxImageMegabytes);
    SetImageDecoder(&DecodeImageQt);
    SetMeasureDcFactory(&MakeMeasureDc);
  });
}

}  // namespace plat
