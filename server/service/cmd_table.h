// The command table of the database protocol: every (group, sub-command) the
// server answers, the right its caller's role must hold, the rule the whole
// request frame's length must obey, and the handler that answers it.
//
// The dispatcher (CQelSvrThread::DoOneJob) checks, in this order, the right,
// then the length rule, and only then calls the handler, so a handler can
// rely on `len` obeying its rule: a frame that breaks it is answered with
// RC_BAD_FRAME (254) and never reaches the handler. A command whose handler
// is still null is answered with RC_NO_COMMAND (255) after those checks.
//
// Adding a handler: declare it in your own header, include that header in
// the include block of cmd_table.cc and put the function in place of the
// `nullptr` on its command's line there.
//
// A handler builds exactly one frame in `reply` (CmdReply does it with the
// right group, sub-command and request id) or leaves `reply` empty to send
// nothing. It may use ctx.scratch freely; it must not keep pointers into the
// frame or the scratch after it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/frame_header.h"
#include "common/protocol_cmds.h"
#include "common/result_codes.h"
#include "common/value_records.h"
#include "server/service/reply_builder.h"
#include "server/storage/history/his_store.h"

class CSrv_Main;
class CHisReadAhead;
struct HisReadAheadPlan;

// Rule on the length of the whole request frame, header included.
enum class LenRule : uint8_t {
  kAny,         // anything from 16 up
  kExact,       // == base
  kAtLeast,     // >= base
  kRecords,     // base + n * size, n >= 0
  kRecords1,    // base + n * size, n >= 1
};

struct CmdLength {
  LenRule rule = LenRule::kAny;
  uint32_t base = kFrameHeaderSize;
  uint32_t size = 0;
};

constexpr CmdLength LenAny() { return {LenRule::kAny, kFrameHeaderSize, 0}; }
constexpr CmdLength LenExact(uint32_t n) { return {LenRule::kExact, n, 0}; }
constexpr CmdLength LenAtLeast(uint32_t n) { return {LenRule::kAtLeast, n, 0}; }
constexpr CmdLength LenRecords(uint32_t base, uint32_t size) { return {LenRule::kRecords, base, size}; }
constexpr CmdLength LenRecords1(uint32_t base, uint32_t size) { return {LenRule::kRecords1, base, size}; }

// True when a frame of `len` bytes obeys the rule.
bool CmdLengthOk(const CmdLength& rule, uint32_t len);
// Record count of a frame that obeys a kRecords/kRecords1 rule: (len - base) / size.
inline uint32_t CmdRecordCount(const CmdLength& rule, uint32_t len) {
  return rule.size == 0 || len < rule.base ? 0 : (len - rule.base) / rule.size;
}

// Per-worker work areas a handler may use for one request. Created with the
// worker, reused for every request it runs; contents are not cleared between
// requests (the sample and item areas start zeroed).
struct CmdScratch {
  static constexpr size_t kSamples = 10000;
  static constexpr size_t kTagIds = 10000;
  static constexpr size_t kHisItems = 100;
  // A whole write of the client library (2000 records) in one run: the
  // real-time table then takes each of its stripes once per request.
  static constexpr size_t kNameVals = 2048;

  ReplyBuilder payload;               // assemble variable payloads here, then CmdReply
  std::vector<CBaseVal> samples;      // kSamples entries
  std::vector<uint32_t> tagIds;       // kTagIds entries
  std::vector<HisItem> hisItems;      // kHisItems entries
  std::vector<CNameBaseVal> nameVals; // kNameVals entries

  CmdScratch() : samples(kSamples), tagIds(kTagIds), hisItems(kHisItems), nameVals(kNameVals) {}
};

// What a handler knows about the request besides its bytes.
struct CmdContext {
  CSrv_Main* srv = nullptr;
  CmdScratch* scratch = nullptr;
  uint32_t wid = 0;        // connection id
  uint32_t rights = 0;     // the caller's role's rights at the moment of the check
  uint8_t group = 0;       // of the (inflated) request
  uint8_t sub = 0;
  uint8_t reqId = 0;       // request id of the frame as received (outer frame)
  char user[16] = {0};     // logged-in operator, NUL-terminated
  char role[16] = {0};     // its role, NUL-terminated
  // Read-ahead of paged history reads (his_read_ahead.h); null where the
  // caller does not serve it. A handler sets `plan` to the page the worker
  // is to prepare once the reply is out.
  CHisReadAhead* readAhead = nullptr;
  HisReadAheadPlan* plan = nullptr;
};

// `frame` points at the whole request (header included, already inflated);
// `len` obeys the command's length rule.
using CmdHandler = void (*)(CmdContext& ctx, const uint8_t* frame, uint32_t len, ReplyBuilder& reply);

struct CmdEntry {
  uint8_t group;
  uint8_t sub;
  uint32_t right;    // Rights bits the role must hold all of; 0 = none
  CmdLength length;
  CmdHandler handler;  // null: not served yet (RC_NO_COMMAND)
  const char* name;
};

// The entry of (group, sub), or null when the table has none.
const CmdEntry* FindCmd(uint8_t group, uint8_t sub);
// The whole table, for listing and tests.
const CmdEntry* CmdTableBegin();
size_t CmdTableSize();

// Builds the reply to ctx's request: group + 112, same sub-command, the
// request id, the given status, flags (kFrameFlagMore for a full history
// page) and payload. False (reply empty) when the payload is too long for a
// frame; the handler should then answer CmdReply(ctx, reply, RC_FAIL).
bool CmdReply(const CmdContext& ctx, ReplyBuilder& reply, uint8_t status, const void* payload = nullptr,
              uint32_t payloadLen = 0, uint8_t flags = 0);

// Bounded reads out of a request frame. Offsets are from the frame's start
// (payload starts at kFrameHeaderSize); nothing is read past frame + len.

// Copies the text field [off, off + field) of the frame into out (outSize
// bytes, at least 1), stopping at the first NUL, at the field's end, at the
// frame's end or at outSize - 1 bytes; out is always NUL-terminated. Returns
// the number of characters copied. A field that starts past the frame's end
// gives "".
size_t CmdCopyName(const uint8_t* frame, uint32_t len, uint32_t off, uint32_t field, char* out, size_t outSize);

// Walks a list of names each ended by a line feed (0x0A), from `off` up to
// the first NUL or the frame's end, whichever is first. Text after the last
// line feed is not a name. Characters past maxChars of a name are dropped.
class CmdNameList {
 public:
  CmdNameList(const uint8_t* frame, uint32_t len, uint32_t off, size_t maxChars = 79);
  // Next name into out (outSize > maxChars), NUL-terminated; false at the end.
  bool Next(char* out, size_t outSize);

 private:
  const uint8_t* m_pos;
  const uint8_t* m_end;
  size_t m_maxChars;
};

// Test seam: replaces the handler of an existing entry and returns the old
// one (null when the entry does not exist). Not for use while workers run a
// command of that entry.
CmdHandler SetCmdHandlerForTest(uint8_t group, uint8_t sub, CmdHandler handler);
