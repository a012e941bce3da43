// Damaged data volumes: the bytes of a month's data volume opened as the
// server opens one (CVolData::Open) and read as the history queries read it:
// the allocation record, the directory entries and their page index, the
// chains of history pages (LocateHisPage, LocateChainPage, ChainEnd, the
// last sample of a page) and the values in them.
//
// A volume is megabytes, mostly zeros, so the input describes one: a mode
// byte (bit 0: the header's CRC made to hold; bit 1: the file cut after its
// last page, else of the page count given), a u16 page count, then pages:
// u16 page number, u16 length, the bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "common/edition.h"
#include "common/qel_types.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/scratch_folder.h"
#include "server/storage/history/his_page.h"
#include "server/storage/history/his_var.h"
#include "common/pagefile/page_cache.h"
#include "server/storage/volume/vol_data.h"
#include "server/storage/volume/vol_file.h"

namespace {

constexpr int kYear = 2014;
constexpr int kMonth = 2;
constexpr uint32_t kTags[] = {7, 8, 9, 1, 0x12345};

int64_t PlentyOfDisk(const char*) { return 100000; }  // MiB

const std::string& Folder() {
  static const bool once = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    qel::seam::SetDiskFree(&PlentyOfDisk);
    return true;
  }();
  (void)once;
  return qelfuzz::ScratchFolder("volfuzz");
}

std::string VolumePath() { return Folder() + "/" + DataVolumeName(kYear * 100 + kMonth, kEdition); }

bool WriteVolume(const std::string& path, qelfuzz::Reader& r, uint8_t mode, uint64_t* stamp) {
  const uint32_t pages = r.U16() % 32768;
  std::vector<uint8_t> head(kPageSize, 0);
  size_t end = 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (int i = 0; i < 96 && r.Left() > 0 && ok; ++i) {
    const uint32_t page = r.U16();
    const auto bytes = r.Take(r.U16() % (kPageSize + 1));
    const size_t at = static_cast<size_t>(page) * kPageSize;
    if (page == 0) std::memcpy(head.data(), bytes.data(), bytes.size());
    ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
    if (at + bytes.size() > end) end = at + bytes.size();
  }
  if (mode & 1) {
    const uint32_t crc = VolHeaderCrc(head.data());
    std::memcpy(head.data() + 136, &crc, 4);
    ok = ok && ::pwrite(fd, head.data() + 136, 4, 136) == 4;
    if (end < 140) end = 140;
  }
  // The stamp the database expects is the one the header holds: a volume of
  // another database is refused before anything is read.
  std::memcpy(stamp, head.data() + 96, sizeof *stamp);
  const size_t size = (mode & 2) ? end : std::max(end, static_cast<size_t>(pages) * kPageSize);
  ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok;
}

void ReadTag(CVolData& vol, CHisPageBuf& buf, CHisVarBuf& var, uint32_t tag) {
  TagDirEntry e{};
  if (!vol.FindEntry(e, tag)) return;
  const QelTime ms = vol.GetMonthStart();
  PageIndexList index{};
  const int32_t n = vol.GetPageIndex(tag, index, ms + 300);
  qelfuzz::Check(n <= kMaxIndexItems);
  const QelTime probes[] = {ms, ms + 150, ms + 450, ms + 100000, kQelTimeMax};
  for (QelTime t : probes) {
    HisPageLoc loc;
    if (LocateHisPage(vol, buf, tag, t, loc) == kHisOk) {
      CBaseVal last{};
      LastSampleOfHisPage(vol, buf, loc.page, tag, last);
      if (buf.Count() > 0) {
        CBaseVal prev{};
        CBaseVal out{};
        buf.ValueInPage(t, prev, out);
      }
    }
    HisPageLoc varLoc;
    if (LocateChainPage(vol, tag, t, false, var.Page(), varLoc) == kHisOk && var.Check(tag) && var.Unpack())
      var.FindFloor(t);
  }
  const bool numeric = e.type >= VT_DIGITAL && e.type <= VT_FLOAT64;
  ChainEnd(vol, tag, e.lastPage, numeric ? buf.Page() : var.Page(), numeric);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CHisPageBuf buf;
  static CHisVarBuf var;
  qelfuzz::Reader r(data, size);
  const uint8_t mode = r.U8();
  const std::string path = VolumePath();
  uint64_t stamp = 0;
  if (!WriteVolume(path, r, mode, &stamp)) return 0;
  // A fresh cache for every volume: pages of the last one must not be served.
  Cpc_PrCache pr;
  Cpc_PageCache cache;
  if (!pr.Init(kPageSize, 64) || !cache.Init(kPageSize, 256)) return 0;
  cache.SetPartner(&pr);
  CVolData vol;
  if (vol.Open(nullptr, path.c_str(), kYear, kMonth, &cache, stamp, (mode & 4) != 0) != kVolOk) return 0;
  uint32_t count = 0;
  uint32_t cursor = 0;
  vol.LoadAllocRecord(count, cursor);
  TagDirEntry slot{};
  for (int32_t s = 0; s < 16; ++s) vol.ReadDirSlot(slot, s);
  for (uint32_t tag : kTags) ReadTag(vol, buf, var, tag);
  vol.Close();
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  // A volume as the server makes one, with a three-page INT32 chain (tag 7),
  // a FLOAT64 page (tag 8) and a STRING page (tag 9), kept as its pages that
  // are not all zeros.
  const std::string path = VolumePath();
  uint32_t pages = 0;
  {
    Cpc_PrCache pr;
    Cpc_PageCache cache;
    pr.Init(kPageSize, 64);
    cache.Init(kPageSize, 256);
    cache.SetPartner(&pr);
    CVolData vol;
    if (vol.Create(nullptr, Folder().c_str(), kYear, kMonth, &cache, 0x1234) != kVolOk) return;
    const QelTime ms = vol.GetMonthStart();
    auto run = [&](uint32_t tag, uint8_t type, uint32_t page, int from, int to) {
      CHisPageBuf b;
      vol.ReadPage(page, b.Page(), true);
      if (!b.Check(tag) || !b.Unpack()) return;
      std::vector<CBaseVal> s;
      for (int o = from; o <= to; o += 10) {
        CBaseVal v{};
        v.time = ms + o;
        v.type = type;
        if (type == VT_FLOAT64) v.value.f64 = o * 0.5;
        else v.value.i32 = o;
        s.push_back(v);
      }
      b.SetCount(static_cast<int>(s.size()));
      for (size_t i = 0; i < s.size(); ++i) b.Samples()[i] = s[i];
      if (b.Pack()) vol.WritePage(page, b.Page(), true);
    };
    TagDirEntry e;
    if (vol.GetEntry(e, 7, VT_INT32, true, ms + 100)) {
      run(7, VT_INT32, e.firstPage, 100, 200);
      if (vol.AppendPage(e, ms + 300)) run(7, VT_INT32, e.lastPage, 300, 400);
      if (vol.AppendPage(e, ms + 500)) run(7, VT_INT32, e.lastPage, 500, 600);
    }
    if (vol.GetEntry(e, 8, VT_FLOAT64, true, ms + 100)) run(8, VT_FLOAT64, e.firstPage, 100, 400);
    if (vol.GetEntry(e, 9, VT_STRING, true, ms + 1000)) {
      CHisVarBuf v;
      vol.ReadPage(e.firstPage, v.Page(), true);
      if (v.Check(9) && v.Unpack()) {
        for (int i = 0; i < 3; ++i) {
          CVarVal rec{};
          rec.time = ms + 1000 + i * 100;
          rec.type = VT_STRING;
          const char* text = i % 2 ? "open" : "closed";
          rec.length = static_cast<uint16_t>(std::strlen(text));
          std::memcpy(rec.data, text, rec.length);
          v.AppendRecord(rec);
        }
        vol.WritePage(e.firstPage, v.Page(), true);
      }
    }
    vol.Sync();
    pages = vol.PageCount();
    vol.Close();
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  qelfuzz::Bytes seed = {0x00, static_cast<uint8_t>(pages), static_cast<uint8_t>(pages >> 8)};
  for (size_t at = 0; at < file.size(); at += kPageSize) {
    size_t n = std::min<size_t>(kPageSize, file.size() - at);
    while (n > 0 && file[at + n - 1] == 0) --n;
    if (n == 0) continue;
    const uint32_t page = static_cast<uint32_t>(at / kPageSize);
    seed.insert(seed.end(), {static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(n),
                             static_cast<uint8_t>(n >> 8)});
    seed.insert(seed.end(), file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + n));
  }
  out.emplace_back("month-volume.bin", seed);
  std::filesystem::remove(path);
}
