// Read-ahead of paged raw history reads.
//
// A client reading a long range gets it a page at a time: a full page
// carries the more flag, and the client asks again from just after the
// page's last sample. Server and client would then work strictly in turn:
// the server reads and packs a page while the client waits, the client
// unpacks it while the server waits. So once a full page has gone out, the
// worker that sent it goes on to prepare the page the client will ask for
// next, wrapped exactly as that reply would be and under the request id the
// client's next request will carry. The worker that takes that request
// hands the prepared frame out instead of reading again, after the request
// passed the same checks as any other (login, right, tag name).
//
// A prepared page goes out only when it is exactly what a read at that
// moment would give:
//  - the request matches it field by field (connection, tag, range, step,
//    mode, request id);
//  - it is a full page taken from the stored pages alone: samples waiting in
//    the real-time table change without a page write, but they all come
//    after the stored ones, so a page filled from the stored ones cannot
//    miss any of them;
//  - no page has been written since, to the main volume or to the volume of
//    any month the page covers (CVolFile's write counts, taken before its
//    read). Writes to other months, the current one while reading the past
//    for instance, leave it good.
// Otherwise it is dropped and the request is read as usual.
//
// A request for a page still being prepared waits for it (never longer than
// kWaitMs) rather than reading the same page a second time.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "common/qel_types.h"
#include "common/safe_lock.h"
#include "server/service/reply_builder.h"
#include "server/storage/volume/vol_file.h"

// What a paged history request asks for, as far as its reply depends on it.
struct HisPageKey {
  uint32_t wid = 0;  // connection
  uint32_t tagId = 0;
  QelTime t0 = 0;
  QelTime t1 = 0;
  QelTime step = 0;
  uint32_t mode = 0;
  uint8_t reqId = 0;
  bool operator==(const HisPageKey&) const = default;
};

// A page a worker is to prepare once its current reply is out.
struct HisReadAheadPlan {
  int slot = -1;  // -1: nothing to prepare
  HisPageKey key;
};

class CHisReadAhead {
 public:
  // Pages prepared at once (each holds a packed reply of up to ~260 KB).
  static constexpr int kSlots = 16;
  static constexpr int kWaitMs = 2000;

  CHisReadAhead() = default;
  CHisReadAhead(const CHisReadAhead&) = delete;
  CHisReadAhead& operator=(const CHisReadAhead&) = delete;

  // Reserves a slot for the page `key` will ask for and marks it as being
  // prepared; the connection's earlier page, if any, is dropped. -1 when
  // every slot is being prepared. A slot claimed must be handed back
  // through Fill.
  int Claim(const HisPageKey& key) EXCLUDES(m_mu);
  // The outcome of preparing slot `slot`: with `usable`, the frame in
  // `frame` is taken (swapped, `frame` receives the slot's old buffer) and
  // kept with `stamps`, the write counts taken before the page was read,
  // and `after`, the request for the page behind it; otherwise the slot is
  // freed. Wakes a request waiting for the page.
  void Fill(int slot, const HisPageKey& key, ReplyBuilder& frame, const CVolFile::WriteStamps& stamps,
            bool usable, const HisPageKey& after) EXCLUDES(m_mu);
  // For the request `key`: true with the prepared frame swapped into `out`
  // and sealed, and *after set, when one is ready for exactly this request
  // and no page has been written since; false to read as usual.
  bool Take(const HisPageKey& key, ReplyBuilder& out, HisPageKey* after) EXCLUDES(m_mu);

  // Pages handed out since start.
  uint64_t Served() const EXCLUDES(m_mu);

 private:
  enum class State : uint8_t { kFree, kBuilding, kReady };
  struct Slot {
    HisPageKey key;
    HisPageKey after;
    State state = State::kFree;
    CVolFile::WriteStamps stamps{};
    uint64_t used = 0;  // last claim, for reuse of the oldest
    ReplyBuilder frame;
  };

  // The slot of connection `wid`, or -1.
  int FindLocked(uint32_t wid) const REQUIRES(m_mu);
  void FreeLocked(Slot& s) REQUIRES(m_mu);
  // Whether no page of the volumes a ready slot's page came from has been
  // written since its counts were taken.
  static bool Unchanged(const Slot& s);

  mutable QEL::CMutex m_mu;
  std::condition_variable m_cv;  // waited on with m_mu (CMutex::WaitUntil)
  Slot m_slots[kSlots] GUARDED_BY(m_mu);
  uint64_t m_tick GUARDED_BY(m_mu) = 0;
  uint64_t m_served GUARDED_BY(m_mu) = 0;
};
