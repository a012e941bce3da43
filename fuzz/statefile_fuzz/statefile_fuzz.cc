// The sync and backup tools' state file: the bytes of a file opened by the
// read-only view (ReadStateView) and by the engine's start (CTransferCore::
// Start, which loads configuration, SOE progress, the progress map and the
// job table), then read back through the engine.
//
// A state file is 13 MB, mostly zeros, so the input describes one: a mode
// byte (bit 0: the backup tool's file, else the sync tool's; bit 1: the
// header's CRC made to hold; bit 2: the file cut after its last page, else
// of full size), then pages: u16 page number, u16 length, the bytes.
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

#include "common/digest.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/scratch_folder.h"
#include "tools/backupengine/backup_engine.h"
#include "tools/common/state_records.h"
#include "tools/common/state_view.h"
#include "tools/common/state_file.h"
#include "tools/syncengine/sync_engine.h"

using namespace tools;

namespace {

constexpr size_t kWholeSize = static_cast<size_t>(kStatePageSize) * kStatePageCount;

const std::string& Folder() { return qelfuzz::ScratchFolder("statefuzz"); }

// The file the input describes; false when it cannot be written.
bool WriteStateFile(const std::string& path, qelfuzz::Reader& r, uint8_t mode) {
  std::vector<uint8_t> head(kStatePageSize, 0);
  size_t end = 0;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (int i = 0; i < 64 && r.Left() > 0 && ok; ++i) {
    const uint32_t page = r.U16() % kStatePageCount;
    const auto bytes = r.Take(r.U16() % (kStatePageSize + 1));
    const size_t at = static_cast<size_t>(page) * kStatePageSize;
    if (page == 0) std::memcpy(head.data(), bytes.data(), bytes.size());
    ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
    if (at + bytes.size() > end) end = at + bytes.size();
  }
  if (mode & 2) {
    const uint32_t crc = Crc32(head.data() + 96, 24);
    std::memcpy(head.data() + 120, &crc, 4);
    ok = ok && ::pwrite(fd, head.data() + 120, 4, 120) == 4;
    if (end < 124) end = 124;
  }
  ok = ok && ::ftruncate(fd, static_cast<off_t>((mode & 4) ? end : kWholeSize)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelfuzz::Reader r(data, size);
  const uint8_t mode = r.U8();
  const ToolKind kind = (mode & 1) ? ToolKind::kStowex : ToolKind::kMirrex;
  const std::string path = Folder() + ((mode & 1) ? "/stowex.pgf" : "/mirrex.pgf");
  if (!WriteStateFile(path, r, mode)) return 0;

  StateView view;
  std::string why;
  if (ReadStateView(path, kind, true, &view, &why) == 0) {
    for (const TagProgressRecord& t : view.tags) qelfuzz::Check(strnlen(t.name, sizeof t.name) < sizeof t.name);
    qelfuzz::Check(view.jobs.count <= static_cast<uint32_t>(kMaxJobs));
  }

  std::unique_ptr<CSyncEngine> sync;
  std::unique_ptr<CBackupEngine> backup;
  CTransferCore* engine;
  if (kind == ToolKind::kMirrex) {
    sync = std::make_unique<CSyncEngine>();
    engine = &sync->Core();
  } else {
    backup = std::make_unique<CBackupEngine>();
    engine = &backup->Core();
  }
  // The client library is not needed to read the state.
  engine->SetLibPath("/nonexistent/qel4api.so");
  if (engine->Start(path.c_str()) == 1) {
    const TransferConfig cfg = engine->Config();
    qelfuzz::Check(strnlen(cfg.srcAddr, sizeof cfg.srcAddr) < sizeof cfg.srcAddr &&
                   strnlen(cfg.dstAddr, sizeof cfg.dstAddr) < sizeof cfg.dstAddr);
    engine->NotCopied();
    engine->Status();
    if (sync != nullptr) {
      const std::vector<SyncJob> jobs = sync->Jobs();
      qelfuzz::Check(jobs.size() <= static_cast<size_t>(kMaxJobs));
      sync->NextJob();
    }
  }
  sync.reset();
  backup.reset();
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  // New state files as the engines create them, with a configuration, jobs
  // and progress records written through the engine; each kept as its pages
  // that are not all zeros.
  const std::string dir = Folder();
  for (int tool = 0; tool < 2; ++tool) {
    const std::string path = dir + (tool ? "/stowex.pgf" : "/mirrex.pgf");
    {
      std::unique_ptr<CSyncEngine> s;
      std::unique_ptr<CBackupEngine> b;
      CTransferCore* e;
      if (tool == 0) {
        s = std::make_unique<CSyncEngine>();
        e = &s->Core();
        e->SetLibPath("/nonexistent/qel4api.so");
        if (e->Start(path.c_str()) == 1) {
          s->AddJob(1700000000, 1700003600);
          s->AddJob(1700003600, 1700007200);
        }
      } else {
        b = std::make_unique<CBackupEngine>();
        e = &b->Core();
        e->SetLibPath("/nonexistent/qel4api.so");
        e->Start(path.c_str());
      }
      TransferConfig cfg{};
      std::strcpy(cfg.srcAddr, "127.0.0.1");
      std::strcpy(cfg.srcUser, "admin");
      std::strcpy(cfg.dstAddr, "127.0.0.1");
      std::strcpy(cfg.dstUser, "admin");
      cfg.srcPort = 19088;
      cfg.dstPort = 19089;
      cfg.interval = 5;
      e->SetConfig(cfg);
      e->SaveConfig();
      TagProgressRecord rec{};
      std::strcpy(rec.name, "B1.T01");
      rec.progress = 17000000000LL;
      e->File().WriteRecord(0, rec);
      std::strcpy(rec.name, "B1.P02");
      e->File().WriteRecord(1, rec);
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    qelfuzz::Bytes seed = {static_cast<uint8_t>(tool)};
    for (size_t at = 0; at < file.size(); at += kStatePageSize) {
      size_t n = std::min<size_t>(kStatePageSize, file.size() - at);
      while (n > 0 && file[at + n - 1] == 0) --n;
      if (n == 0) continue;
      const uint32_t page = static_cast<uint32_t>(at / kStatePageSize);
      seed.insert(seed.end(), {static_cast<uint8_t>(page), static_cast<uint8_t>(page >> 8),
                               static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
      seed.insert(seed.end(), file.begin() + static_cast<long>(at), file.begin() + static_cast<long>(at + n));
    }
    out.emplace_back(tool ? "stowex-state.bin" : "mirrex-state.bin", seed);
    std::filesystem::remove(path);
  }
}
