// The server's wire frames: a client's byte stream cut by the server's
// frame cutter (CFrameCutter, database format) in pieces as reads hand them
// over, a packed request inflated as the worker does, and each request whose
// command a reading role may give and whose length its rule accepts run
// through that command's handler on a real server (started once, in a
// temporary folder, with a few tags). Every reply is one sound frame.
//
// The input is raw bytes (first byte even) or described requests: per
// request a command of the reading table, flags, status, payload length and
// payload; the headers are made with their CRC.
#include <netinet/in.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/base_util.h"
#include "common/digest.h"
#include "common/frame_header.h"
#include "common/result_codes.h"
#include "common/tag_record.h"
#include "fuzz/frame_stream.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/scratch_folder.h"
#include "common/net/frame_cutter.h"
#include "server/service/cmd_table.h"
#include "server/service/reply_builder.h"
#include "server/service/srv_main.h"
#include "common/net/lzo_codec.h"

namespace {

// The commands a reading role may give, less the password change (which
// writes the account table).
std::vector<const CmdEntry*> ReadCommands() {
  std::vector<const CmdEntry*> out;
  for (size_t i = 0; i < CmdTableSize(); ++i) {
    const CmdEntry* e = CmdTableBegin() + i;
    if (e->handler != nullptr && (e->right & ~static_cast<uint32_t>(RIGHT_READ)) == 0 &&
        std::strcmp(e->name, "CMD_OPTMODPASS") != 0)
      out.push_back(e);
  }
  return out;
}

int64_t PlentyOfDisk(const char*) { return 100000; }  // MiB

CSrv_Main* g_srv = nullptr;

void StopServer() {
  g_srv->Stop();
  delete g_srv;
}

// One server for the process: starting one takes far longer than a request.
// It stops when the process exits (its folder goes after it).
CSrv_Main* Server() {
  static CSrv_Main* srv = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    qel::seam::SetDiskFree(&PlentyOfDisk);
    const std::string dir = qelfuzz::ScratchFolder("wirefuzz") + "/";
    std::ofstream(dir + "qel4.ini") << "[local]\nworkdir=" << dir << "work\ncachesize=64\n";
    auto* s = new CSrv_Main();
    s->Tcp().ForceListen(INADDR_LOOPBACK, 0);
    if (!s->Start(dir.c_str())) __builtin_trap();
    const struct {
      const char* name;
      uint8_t type;
    } tags[] = {{"B1.T01", 6}, {"B1.P02", 3}, {"PUMP.RUN", 1}, {"LINE.TEXT", 7}};
    for (const auto& t : tags) {
      t_qeltag rec{};
      std::strncpy(rec.name, t.name, sizeof(rec.name) - 1);
      rec.type = t.type;
      rec.archive = 1;
      rec.COMPMAX = 600;
      rec.EXCMAX = 60;
      s->AddTag(rec, 0xFFFFFFFFu);
    }
    g_srv = s;
    std::atexit(StopServer);
    return s;
  }();
  return srv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<const CmdEntry*> commands = ReadCommands();
  static CmdScratch scratch;
  static std::vector<uint8_t> inflated(524288);
  CSrv_Main* srv = Server();

  qelfuzz::Reader r(data, size);
  const uint8_t mode = r.U8();
  qelfuzz::Reader sizes(data, size < 8 ? size : 8);
  qelfuzz::Bytes stream;
  if (mode & 1) {
    for (int i = 0; i < 8 && r.Left() > 0; ++i) {
      const CmdEntry* e = commands[r.U8() % commands.size()];
      const uint8_t flags = r.U8();
      const uint8_t status = r.U8();
      const auto payload = r.Take(r.U16() & 2047);
      uint8_t h[kFrameHeaderSize];
      MakeFrameHeader(h, kFrameHeaderSize + static_cast<uint32_t>(payload.size()), e->group, e->sub,
                      flags & ~kFrameFlagCompressed, status, static_cast<uint8_t>(i));
      stream.insert(stream.end(), h, h + kFrameHeaderSize);
      stream.insert(stream.end(), payload.begin(), payload.end());
    }
  } else {
    const auto rest = r.Rest();
    stream.assign(rest.begin(), rest.end());
  }

  CFrameCutter cutter(kDbFrameFormat);
  std::vector<uint8_t> frame;
  ReplyBuilder reply;
  auto serve = [&] {
    while (cutter.Next(frame)) {
      qelfuzz::Check(frame.size() >= kFrameHeaderSize && FrameHeaderValid(frame.data()));
      const uint8_t* f = frame.data();
      uint32_t len = static_cast<uint32_t>(frame.size());
      if ((f[10] & kFrameFlagCompressed) != 0) {
        // As the worker: the inner frame must tell its true length.
        if (len <= kFrameHeaderSize) continue;
        const int32_t n = LzoDecompress(f + kFrameHeaderSize, static_cast<int32_t>(len - kFrameHeaderSize),
                                        inflated.data(), static_cast<int32_t>(inflated.size()));
        if (n < static_cast<int32_t>(kFrameHeaderSize) || !FrameHeaderValid(inflated.data()) ||
            FrameLoadLe32(inflated.data() + 4) != static_cast<uint32_t>(n))
          continue;
        f = inflated.data();
        len = static_cast<uint32_t>(n);
      }
      const CmdEntry* e = FindCmd(f[8], f[9]);
      if (e == nullptr || e->handler == nullptr || (e->right & ~static_cast<uint32_t>(RIGHT_READ)) != 0 ||
          std::strcmp(e->name, "CMD_OPTMODPASS") == 0 || !CmdLengthOk(e->length, len))
        continue;
      CmdContext ctx;
      ctx.srv = srv;
      ctx.scratch = &scratch;
      ctx.wid = 1;
      ctx.rights = RIGHT_READ;
      ctx.group = f[8];
      ctx.sub = f[9];
      ctx.reqId = FrameRequestId(f[10]);
      std::strcpy(ctx.user, "fuzz");
      std::strcpy(ctx.role, "reader");
      reply.Clear();
      e->handler(ctx, f, len, reply);
      qelfuzz::Check(reply.Size() >= kFrameHeaderSize && FrameHeaderValid(reply.Data()));
    }
  };
  qelfuzz::FeedInPieces(
      stream, sizes, [&](const uint8_t* p, size_t n) { cutter.Feed(p, n); }, serve);
  return 0;
}

void QelFuzzSeeds(qelfuzz::SeedList& out) {
  // Each reading command with a payload of its shortest length, the names
  // and times left as zeros but for a tag name at the payload's start.
  const std::vector<const CmdEntry*> commands = ReadCommands();
  for (size_t i = 0; i < commands.size(); ++i) {
    const CmdEntry* e = commands[i];
    uint32_t payload = e->length.base > kFrameHeaderSize ? e->length.base - kFrameHeaderSize : 0;
    if (e->length.rule == LenRule::kRecords || e->length.rule == LenRule::kRecords1) payload += e->length.size;
    qelfuzz::Bytes b = {0x01, static_cast<uint8_t>(i), 0, 0, static_cast<uint8_t>(payload),
                        static_cast<uint8_t>(payload >> 8)};
    qelfuzz::Bytes body(payload, 0);
    const char name[] = "B1.T01";
    std::memcpy(body.data(), name, std::min<size_t>(payload, sizeof name));
    b.insert(b.end(), body.begin(), body.end());
    out.emplace_back(std::string(e->name) + ".bin", b);
  }
}
