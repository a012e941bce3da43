/*
 * Runs plug-in libraries as drawing objects and talks to their windows by sending request records.
 * Attach loads the library, creates a window of the class it names, passes on the host and view
 * windows and then the saved configuration. ShowPropPage fetches the configuration back into
 * `state`, which is what Serialize stores. CallMethod packs script values into typed slots, sends
 * them and converts the answer to the type the script wants. In these last two, a request counts
 * as done only when it was delivered and its nResult is 0.
 */
#include "graphics/model/draw_plugin.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "graphics/doc/draw_helpers.h"
#include "graphics/doc/pic_obj.h"
#include "graphics/model/host_link.h"
#include "common/gbk.h"
#include "platform/core/sat_int.h"
#include "platform/wnd/wnd_msg.h"

namespace {

constexpr DWORD kPluginStyle = plat::WS_CHILD | plat::WS_VISIBLE | plat::WS_CLIPSIBLINGS;

// A configuration buffer of the exchange; its data is freed with it.
struct Blob {
  // `rec.data` points into `data`, so a copied Blob would still refer to the buffer of the first.
  PlugCfgBlob rec{};
  std::vector<uint8_t> data;
  // False (all words 0) when the data cannot be had.
  bool Size(int64_t n) {
    rec = PlugCfgBlob{};
    // The capacity is a signed 32-bit field, which sets the upper limit.
    if (n < 0 || n > std::numeric_limits<int32_t>::max()) return false;
    try {
      data.assign(static_cast<size_t>(n), 0);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // Filled in only after the allocation has worked, so a failed call leaves the record all zero.
    rec.capacity = static_cast<int32_t>(n);
    rec.data = data.data();
    return true;
  }
};

// Float to integer conversions of results saturate; NaN gives 0.
int32_t SatI32(double v) { return plat::SatInt(v); }
int64_t SatI64(double v) { return plat::SatInt64(v); }

// The slot's payload read as its own type.
int64_t SignedOf(const AdnValue& s) {
  // Widens with the sign of the slot's own type: a char of -1 stays -1, an unsigned char of 255
  // stays 255.
  switch (s.type) {
    case ADN_CHAR: return s.i8;
    case ADN_UCHAR: return s.u8;
    case ADN_SHORT: return s.i16;
    case ADN_USHORT: return s.u16;
    case ADN_INT: return s.i32;
    default: return s.u32;
  }
}

}  // namespace

// `slot.type` tells which payload member is filled, `wanted` which type to produce. The result is
// the number of bytes written to `out`, the rest being zero; 0 means the wanted type is unknown.
int ConvertAdnResult(const AdnValue& slot, unsigned wanted, uint8_t out[8]) {
  const uint16_t t = slot.type;
  const bool floating = t == ADN_FLOAT || t == ADN_DOUBLE;
  // For integer slots this is just the payload's bits seen as a double; each use of it is guarded
  // by `floating`.
  const double fv = t == ADN_FLOAT ? static_cast<double>(slot.f32) : slot.f64;
  std::memset(out, 0, 8);
  switch (wanted) {
    case ADN_CHAR:
    case ADN_UCHAR: {
      // A floating value is saturated to 32 bits and then cut to its low byte: 300.0 is 0x12C and
      // gives 0x2C, which is 44.
      uint8_t b = floating ? static_cast<uint8_t>(static_cast<uint32_t>(SatI32(fv))) : slot.u8;
      out[0] = b;
      return 1;
    }
    case ADN_SHORT:
    case ADN_USHORT: {
      uint16_t v = 0;
      // Narrow types are widened by their own sign: a char of -1 becomes 0xFFFF, an unsigned char
      // of 255 becomes 0x00FF. Wider integers keep their low 16 bits.
      if (t == ADN_CHAR) v = static_cast<uint16_t>(static_cast<int16_t>(slot.i8));
      else if (t == ADN_UCHAR) v = slot.u8;
      else if (floating) v = static_cast<uint16_t>(static_cast<uint32_t>(SatI32(fv)));
      else v = slot.u16;
      std::memcpy(out, &v, 2);
      return 2;
    }
    case ADN_INT:
    case ADN_UINT: {
      uint32_t v = 0;
      // An unsigned result goes through 64 bits, so 3000000000.0 keeps its value; for a signed one
      // it stops at 2147483647.
      if (t <= ADN_INT) v = static_cast<uint32_t>(SignedOf(slot));
      else if (floating) v = wanted == ADN_INT ? static_cast<uint32_t>(SatI32(fv)) : static_cast<uint32_t>(SatI64(fv));
      else v = slot.u32;
      std::memcpy(out, &v, 4);
      return 4;
    }
    case ADN_FLOAT: {
      float v = 0;
      if (t <= ADN_INT) v = static_cast<float>(SignedOf(slot));
      else if (t == ADN_FLOAT) v = slot.f32;
      else if (t == ADN_INT64) v = static_cast<float>(slot.i64);
      else if (t == ADN_DOUBLE) v = static_cast<float>(slot.f64);
      else v = static_cast<float>(slot.u32);
      std::memcpy(out, &v, 4);
      return 4;
    }
    case ADN_INT64: {
      int64_t v = 0;
      // An unsigned int falls to the last branch and is extended without sign: 0xFFFFFFFF becomes
      // 4294967295, not -1.
      if (t <= ADN_INT) v = SignedOf(slot);
      else if (floating) v = SatI64(fv);
      else if (t == ADN_INT64) v = slot.i64;
      else v = slot.u32;
      std::memcpy(out, &v, 8);
      return 8;
    }
    case ADN_DOUBLE: {
      double v = 0;
      if (t <= ADN_INT) v = static_cast<double>(SignedOf(slot));
      else if (t == ADN_FLOAT) v = slot.f32;
      else if (t == ADN_INT64) v = static_cast<double>(slot.i64);
      else if (t == ADN_DOUBLE) v = slot.f64;
      else v = slot.u32;
      std::memcpy(out, &v, 8);
      return 8;
    }
    default:
      return 0;
  }
}

CDrawPlugin::CDrawPlugin() = default;

CDrawPlugin::~CDrawPlugin() {
  // The window's procedure is code of the library, so the window must be gone before the library
  // is unloaded.
  plugWnd.DestroyWindow();
  window = nullptr;
  plugin.Unload();
}

void CDrawPlugin::Serialize(plat::Archive& ar) {
  CDrawObj::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteString(dllPath);
    const auto bytes = state.Bytes();
    const int32_t n = static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX));
    ar << n;
    for (int32_t off = 0; off < n; off += 1024) {
      ar.WriteBytes(bytes.data() + off, static_cast<size_t>(std::min<int32_t>(1024, n - off)));
    }
  } else {
    dllPath = ar.ReadString();
    const size_t at = ar.Position();
    int32_t n = 0;
    ar >> n;
    // Tested before the cast to unsigned, where -1 would turn into an enormous length.
    if (n < 0) throw plat::ArchiveError(plat::ArchiveFault::kEndOfStream, at, "negative state length");
    ar.Require(static_cast<uint64_t>(n), 1);
    std::vector<uint8_t> bytes = ar.ReadBlock(static_cast<uint64_t>(n));
    state.SetLength(0);
    state.SeekToBegin();
    if (!bytes.empty()) state.Write(bytes.data(), bytes.size());
    stateLength = n;
  }
}

int32_t CDrawPlugin::ViewId() const { return plat::GetDlgCtrlID(context.view); }

int CDrawPlugin::Attach(const ObjContext* ctx, int runMode) {
  if (window != nullptr) return 1;
  if (dllPath.empty()) return 0;
  const std::string lib = PluginPathFor(dllPath, PluginFolder());
  // Load reports success as 0. Without a usable path or library the object stays without a window.
  if (lib.empty() || plugin.Load(lib.c_str()) != 0) return 0;
  CDrawObj::Attach(ctx, runMode);
  int32_t id = 1;
  // Each window gets the next number of the picture, the id FindPlugin compares. The counter only
  // moves forward here, so a window made again has a new id.
  if (context.picture != nullptr) id = context.picture->nextPluginId++;
  const DWORD style = kPluginStyle | (runMode == kRunModeEdit ? plat::WS_DISABLED : 0);
  const std::string cls = plugin.ObjectName();
  if (!plugWnd.Create(cls.c_str(), "", style, DeviceRect(WindowView()), context.view, id)) return 0;
  window = &plugWnd;

  // The plug-in learns its host and view before it receives any configuration.
  HmiArgBlock hosts{};
  hosts.slot[0] = HmiSlotHwnd(context.host);
  hosts.slot[1] = HmiSlotHwnd(context.view);
  NotifyHost(plugWnd.Handle(), PLG_SETHOST, 0, 0, ViewId(), reinterpret_cast<intptr_t>(&hosts));

  if (stateLength != 0) {
    const auto bytes = state.Bytes();
    Blob blob;
    if (blob.Size(stateLength)) {
      // The buffer is zero-filled at `stateLength` bytes. Should `state` hold fewer, only those
      // are copied and `length` tells the plug-in how many are real.
      const size_t n = std::min<size_t>(bytes.size(), blob.data.size());
      if (n != 0) std::memcpy(blob.data.data(), bytes.data(), n);
      blob.rec.length = static_cast<int32_t>(n);
      NotifyHost(plugWnd.Handle(), PLG_LOADCFG, 0, 0, ViewId(), reinterpret_cast<intptr_t>(&blob.rec));
    }
  }
  // 0 also follows a successful creation; 1 means that the window was there already.
  return 0;
}

void CDrawPlugin::ReleaseWindow() {
  // The library stays loaded; unloading is left to the destructor.
  plugWnd.DestroyWindow();
  window = nullptr;
}

int CDrawPlugin::ShowPropPage(HWND) {
  const HWND target = WindowHandle();
  if (target == 0) return 0;
  static const std::string kCaption = plat::Utf8ToGbk("插件1");
  // Three requests follow in order: the dialog, the size, the data. `state` is replaced only after
  // all the answers have been checked, so a refusal at any step keeps the old configuration.
  HmiRequest rec{};
  rec.nCode = PLG_CONFIGDLG;
  rec.nArg = ViewId();
  rec.pArg = reinterpret_cast<intptr_t>(kCaption.c_str());
  if (!CHostLink::SendRecord(&rec, target) || rec.nResult != 0) return 0;

  int32_t size = 0;
  rec = HmiRequest{};
  rec.nCode = PLG_GETCFGSIZE;
  rec.nArg = ViewId();
  rec.pArg = reinterpret_cast<intptr_t>(&size);
  if (!CHostLink::SendRecord(&rec, target) || rec.nResult != 0) return 0;
  if (size <= 0) return 0;

  Blob blob;
  // One byte more than announced is offered. The sum is made in 64 bits, so a size of INT32_MAX
  // goes over the limit in Size and is refused instead of wrapping.
  if (!blob.Size(int64_t{size} + 1)) return 0;
  rec = HmiRequest{};
  rec.nCode = PLG_GETCFG;
  rec.nArg = ViewId();
  rec.pArg = reinterpret_cast<intptr_t>(&blob.rec);
  if (!CHostLink::SendRecord(&rec, target) || rec.nResult != 0) return 0;
  // A length the buffer cannot hold would copy what is not the plug-in's.
  if (blob.rec.length < 0 || blob.rec.length > blob.rec.capacity) return 0;
  state.SetLength(0);
  state.SeekToBegin();
  if (blob.rec.length > 0) state.Write(blob.data.data(), static_cast<size_t>(blob.rec.length));
  stateLength = blob.rec.length;
  return 1;
}

int CDrawPlugin::GetActionList(ActList* list) {
  int n = FillActionList(*this, list, {kEventPlugin, 0});
  for (int i = 0; i < n; ++i) list->items[i].flags &= ~kActCanExpression;
  return n;
}

int CDrawPlugin::GetPropList(PropList* list) {
  CDrawObj::GetPropList(list);
  MakePropItem(kPropPage, kKindPageButton, &list->items[list->count]);
  list->count += 1;
  AddPlaceRows(list);
  return list->count;
}

int CDrawPlugin::CallMethod(const VmValue* values, int n, ScriptMemory* memory) {
  const HWND target = WindowHandle();
  if (target == 0 || values == nullptr || memory == nullptr) return 0;
  // The return value needs values[1]; the block holds at most 31 slots.
  if (n < 2 || n >= 32) return 0;

  uint32_t left = 0;
  // values[0] is the arena address of the method's name, values[1] the address for the result; the
  // arguments start at values[2].
  const uint8_t* nameBytes = memory->Block(values[0].u32, &left);
  if (nameBytes == nullptr) return 0;
  const size_t nameLen = strnlen(reinterpret_cast<const char*>(nameBytes), left);
  if (nameLen == left) return 0;  // no end inside its block
  const AdnInterfaceInfo* method = plugin.FindMethod(reinterpret_cast<const char*>(nameBytes));
  if (method == nullptr) return 0;

  const unsigned wanted = values[1].type & kTypeBaseMask;
  static constexpr uint8_t kWidth[9] = {1, 1, 2, 2, 4, 4, 4, 8, 8};
  // Checked before `kWidth` is indexed. The room for the result is also tested before the call, so
  // the method does not run when its answer has nowhere to go.
  if (wanted > VMT_DOUBLE) return 0;
  uint32_t resultLeft = 0;
  uint8_t* result = memory->Block(values[1].u32, &resultLeft);
  if (result == nullptr || resultLeft < kWidth[wanted]) return 0;

  AdnCallBlock block{};
  block.methodId = static_cast<uint16_t>(method->item[0].first);
  // The count includes the result slot. With n = 4 the arguments values[2] and values[3] go to
  // slot[1] and slot[2], and the count is 3.
  block.count = static_cast<uint16_t>(n - 1);
  for (int i = 2; i < n; ++i) {
    const VmValue& v = values[i];
    AdnValue& slot = block.slot[i - 1];
    const unsigned base = v.type & kTypeBaseMask;
    // A type number outside 1 to 8 is passed on as 0.
    slot.type = static_cast<uint16_t>(base >= 1 && base <= 8 ? base : 0);
    if ((v.type & kTypeRef) != 0) {
      // A reference reaches the plug-in as a host pointer into the arena.
      uint32_t refLeft = 0;
      uint8_t* p = memory->Block(v.u32, &refLeft);
      // One whole element must lie inside the block: 8 bytes for a double, 1 byte for a type
      // number above 8.
      const uint32_t need = base <= 8 ? BaseWidth(base) : 1;
      if (p == nullptr || refLeft < std::max<uint32_t>(need, 1)) return 0;
      slot.type = static_cast<uint16_t>(slot.type + kAdnPointer);
      slot.ptr = p;
    } else {
      // All 8 payload bytes are copied whatever the type; `slot.type` tells the plug-in how many
      // of them matter.
      std::memcpy(slot.raw, v.raw, 8);
    }
  }

  HmiRequest rec{};
  rec.nCode = PLG_INVOKE;
  rec.nArg = ViewId();
  rec.pArg = reinterpret_cast<intptr_t>(&block);
  if (!CHostLink::SendRecord(&rec, target) || rec.nResult != 0) return 0;
  // The plug-in's answer may have released the window or freed the block
  // the result goes to: map the address again before writing.
  result = memory->Block(values[1].u32, &resultLeft);
  uint8_t converted[8];
  // The block started out zeroed, so a plug-in that leaves slot[0] alone yields 0 in the wanted
  // type.
  const int width = ConvertAdnResult(block.slot[0], wanted, converted);
  if (result == nullptr || width == 0 || resultLeft < static_cast<uint32_t>(width)) return 0;
  std::memcpy(result, converted, static_cast<size_t>(width));
  return 1;
}
