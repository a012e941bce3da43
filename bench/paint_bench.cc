// A full repaint of a 1024 x 768 picture of 2,000 mixed objects (lines,
// polygons, pipes, rectangles with solid and gradient fills, turned ones,
// ellipses, texts and value displays) through QtDc at zoom 1, as the
// run-time control repaints after a tick that changed everything (goal:
// under 50 ms), with and without Qt's worker threads for large fills.
// With QEL_PAINT_BENCH_PNG set to a file name, the frame is also written
// there, so that a change to the painter can be checked for drawing
// exactly the same pixels as before.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QThreadPool>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "apps/picrender/render.h"
#include "graphics/doc/draw_ellipse.h"
#include "graphics/doc/draw_line.h"
#include "graphics/doc/draw_pipe.h"
#include "graphics/doc/draw_rect.h"
#include "graphics/doc/draw_text.h"
#include "platform/qt/qt_backend.h"

namespace {

template <class T>
void Frame(T* r, double l, double t, double w, double h) {
  r->corners[0] = {l, t};
  r->corners[1] = {l + w, t};
  r->corners[2] = {l + w, t + h};
  r->corners[3] = {l, t + h};
}

CPicObj MixedPicture(int count) {
  CPicObj pic;
  pic.width = 1024;
  pic.height = 768;
  pic.layers.push_back(std::make_unique<CPicLayer>());
  auto& objs = pic.layers[0]->objects;
  for (int i = 0; i < count; ++i) {
    const double x = (i * 37) % 980, y = (i * 53) % 730;
    const COLORREF c = static_cast<COLORREF>(i * 0x10305) & 0xFFFFFF;
    switch (i % 8) {
      case 0: {
        auto o = std::make_unique<CDrawLine>();
        o->points = {{x, y}, {x + 40, y + 25}};
        o->color = c;
        objs.push_back(std::move(o));
        break;
      }
      case 1: {
        auto o = std::make_unique<CDrawPolygon>();
        o->points = {{x, y}, {x + 30, y}, {x + 15, y + 30}};
        o->fillColor = c;
        objs.push_back(std::move(o));
        break;
      }
      case 2: {
        auto o = std::make_unique<CDrawPipe>();
        o->points = {{x, y}, {x + 40, y}, {x + 40, y + 30}};
        o->pipeWidth = 8;
        objs.push_back(std::move(o));
        break;
      }
      case 3:
      case 4: {
        auto o = std::make_unique<CDrawRect>();
        Frame(o.get(), x, y, 40, 25);
        o->fillMode = i % 8 == 3 ? 1 : 4;
        o->fillColor = c;
        o->fillColor2 = ~c & 0xFFFFFF;
        if (i % 16 == 4) {
          const CFpoint turn(std::sin(0.5), std::cos(0.5));
          o->Rotate(x, y, &turn);
          o->levelDirection = 0;
          o->levelRatio = 0.4;
        }
        objs.push_back(std::move(o));
        break;
      }
      case 5: {
        auto o = std::make_unique<CDrawEllipse>();
        Frame(o.get(), x, y, 30, 20);
        o->fillColor = c;
        objs.push_back(std::move(o));
        break;
      }
      case 6: {
        auto o = std::make_unique<CDrawText>();
        o->anchor = {x, y};
        o->direction = {x + 56, y};
        o->fillColor = 0xFFFFFFFF;
        objs.push_back(std::move(o));
        break;
      }
      default: {
        auto o = std::make_unique<CDrawTagVal>();
        Frame(o.get(), x, y, 64, 20);
        o->text = "123.45";
        objs.push_back(std::move(o));
        break;
      }
    }
  }
  return pic;
}

void BM_FullRepaint(benchmark::State& state) {
  plat::InstallQtBackend();
  // Arg 0: Qt's pool held to one worker (Qt still hands fills of many
  // spans, such as anti-aliased ellipses, to it and waits); 1: Qt's
  // default number of workers.
  QThreadPool* pool = QThreadPool::globalInstance();
  const int defaultThreads = pool->maxThreadCount();
  if (state.range(0) == 0) pool->setMaxThreadCount(1);
  CPicObj pic = MixedPicture(2000);
  QImage image(1024, 768, QImage::Format_RGB32);
  for (auto _ : state) {
    picrender::RenderPicture(pic, 1.0, &image);
    benchmark::DoNotOptimize(image.constBits());
  }
  state.SetItemsProcessed(state.iterations() * 2000);
  pool->setMaxThreadCount(defaultThreads);
  if (const char* png = std::getenv("QEL_PAINT_BENCH_PNG")) {
    if (!image.save(QString::fromLocal8Bit(png), "PNG")) state.SkipWithError("cannot write the frame");
  }
}
BENCHMARK(BM_FullRepaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
