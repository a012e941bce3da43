/*
 * Carries out the built-in calls numbered 1000 and up that a picture script makes: changing
 * drawing objects, asking for another picture, calling plug-in and ActiveX members, and exchanging
 * tag, local variable and device data with the view and host windows. CallFunction clears the
 * accumulator and picks a handler by number range; the handler pops its cells into Arg, checks
 * addresses, and then acts through the context last given to SetContext. Handlers report bad
 * arguments as nonzero return codes, while a missing object or a refused tag request returns 0 and
 * leaves the accumulator at 0.
 */
#include "graphics/model/hmi_cvm.h"

#include <algorithm>
#include <cstring>

#include "common/base_util.h"
#include "common/value_records.h"
#include "graphics/model/draw_ctrl.h"
#include "graphics/doc/draw_obj.h"
#include "graphics/model/draw_plugin.h"
#include "graphics/doc/draw_text.h"
#include "graphics/model/method_list.h"
#include "graphics/doc/pic_obj.h"
#include "common/tagfmt/tag_format.h"
#include "graphics/model/host_link.h"
#include "script/vm_builtins.h"
#include "platform/core/sat_int.h"
#include "platform/wnd/wnd.h"

namespace {

// Host copies of a tag or local variable answer: what a request may carry.
constexpr size_t kVarMax = sizeof(CVarVal::data);  // 1000
// The longest text or blob a script sends as a local variable.
constexpr size_t kVarSendMax = 999;

// Tests only the reference flag of the cell's type. Whether u32 points at usable script memory
// comes out later, when ReadText or BlockAt resolves it.
bool IsAddress(const VmValue& v) { return (v.type & kTypeRef) != 0; }

VmValue IntCell(int32_t n) {
  VmValue v{};
  v.type = VMT_INT;
  v.u32 = static_cast<uint32_t>(n);
  return v;
}

// Floating values go through plat::SatInt because a plain C++ cast of an out-of-range double is
// undefined. A 64-bit integer keeps its low 32 bits instead, so 4294967297 gives 1. Types not
// listed give 0.
int32_t ValueAsInt(const CBaseVal& v) {
  switch (v.type) {
    case VT_DIGITAL:
    case VT_INT32: return v.value.i32;
    case VT_FLOAT32: return plat::SatInt(v.value.f32);
    case VT_INT64: return static_cast<int32_t>(v.value.i64);
    case VT_FLOAT64: return plat::SatInt(v.value.f64);
    default: return 0;
  }
}

int64_t ValueAsInt64(const CBaseVal& v) {
  switch (v.type) {
    case VT_INT64: return v.value.i64;
    case VT_FLOAT32: return plat::SatInt64(v.value.f32);
    case VT_FLOAT64: return plat::SatInt64(v.value.f64);
    // The remaining types fit in 32 bits, so ValueAsInt loses nothing and the sign is extended.
    default: return ValueAsInt(v);
  }
}

double ValueAsDouble(const CBaseVal& v) {
  switch (v.type) {
    case VT_FLOAT32: return v.value.f32;
    case VT_FLOAT64: return v.value.f64;
    // Converted directly: falling through to ValueAsInt would first cut the value to 32 bits.
    case VT_INT64: return static_cast<double>(v.value.i64);
    default: return ValueAsInt(v);
  }
}

}  // namespace

void CHmiCvm::SetContext(const ObjContext& ctx) { ctx_ = ctx; }

int CHmiCvm::CallFunction(int32_t n) {
  // Cleared before dispatch so that every early return in a handler leaves the script a 0;
  // handlers overwrite it only once they have a result.
  Accumulator() = IntCell(0);
  if (n < 1000) return CCvm::CallFunction(n);
  if (n < 1100) return CallObject(n);
  if (n < 1200) return CallPicture(n);
  if (n < 1300) return CallOcx(n);
  if (n >= 1500 && n < 1600) return CallTag(n);
  if (n >= 1600 && n < 1700) return CallControl(n);
  if (n >= 2100 && n < 2200) return CallDevice(n);
  return kBiUnassigned;
}

// Address 0 is accepted and looked up as an empty name, with the context's owner passed along. A
// name that matches nothing is no error: the result is 0 with *out null, so callers must test the
// pointer as well as the code. ctx_.picture must not be null here.
int CHmiCvm::FindObject(const VmValue& name, CDrawObj** out) {
  *out = nullptr;
  std::string text;
  if (name.u32 != 0 && !ReadText(name.u32, &text)) return kBiBadAddress;
  *out = ctx_.picture->FindByName(text.c_str(), ctx_.owner);
  return 0;
}

// The picture is tested before anything is popped, and FindObject relies on that test when it
// dereferences ctx_.picture.
int CHmiCvm::PopPictureArgs(int32_t n) {
  const VmBuiltin* b = FindVmBuiltin(n);
  if (b == nullptr || ctx_.picture == nullptr) return kBiUnassigned;
  return PopArgs(b->paramCount);
}

// Marks the area the object covers at this moment. A change that moves or resizes an object
// therefore needs one call before it, for the old area, and one after it, for the new.
void CHmiCvm::Repaint(CDrawObj* obj) {
  if (ctx_.view == 0) return;
  RECT r;
  obj->GetInvalRect(ContextView(ctx_), &r);
  plat::InvalidateRect(ctx_.view, &r, TRUE);
}

// ---- objects ---------------------------------------------------------------

int CHmiCvm::CallObject(int32_t n) {
  // All addresses are checked before the object is looked up, so a wrong cell type is reported
  // even when the name matches nothing.
  if (const int rc = PopPictureArgs(n)) return rc;
  if (n == 1053 && !(IsAddress(Arg(0)) && IsAddress(Arg(1)) && IsAddress(Arg(2)))) return kHmiNotAddress;
  if (n == 1054 && !IsAddress(Arg(0))) return kHmiNotAddress;
  CDrawObj* obj = nullptr;
  if (const int rc = FindObject(Arg(0), &obj)) return rc;
  if (obj == nullptr) return 0;
  switch (n) {
    case 1050:
      Accumulator() = IntCell(obj->visible);
      Repaint(obj);
      return 0;
    case 1051:
      // The script gets the visibility as it was before the change.
      Accumulator() = IntCell(obj->visible);
      obj->visible = Arg(1).i32;
      Repaint(obj);
      return 0;
    case 1052: {
      std::string text;
      if (!ReadText(Arg(1).u32, &text)) return kBiBadAddress;
      Repaint(obj);
      obj->SetText(text.c_str());
      // Both the class and the type code must match; an object derived from CDrawText with another
      // type code takes the plain repaint below. The Repaint above has already marked the area of
      // the old text.
      if (auto* text = dynamic_cast<CDrawText*>(obj); text != nullptr && obj->GetObjType() == kObjText) {
        text->RecalcExtent(ContextView(ctx_), ctx_.view);
      } else {
        Repaint(obj);
      }
      return 0;
    }
    case 1053: {
      uint32_t left = 0;
      // Both targets are resolved before either is written, so a bad second address does not leave
      // the first variable changed.
      if (BlockAt(Arg(1).u32, &left) == nullptr || BlockAt(Arg(2).u32, &left) == nullptr) return kBiBadAddress;
      CFrect r;
      obj->GetPosition(&r);
      // The centre of the bounding rectangle: left 10 and right 50 give 30.
      const double cx = (r.left + r.right) / 2;
      const double cy = (r.top + r.bottom) / 2;
      WriteBytesCut(Arg(1).u32, &cx, sizeof cx);
      WriteBytesCut(Arg(2).u32, &cy, sizeof cy);
      Accumulator() = IntCell(1);
      return 0;
    }
    case 1054:
      Repaint(obj);
      obj->MoveCenterTo(Arg(1).f64, Arg(2).f64);
      Repaint(obj);
      Accumulator() = IntCell(1);
      return 0;
    default: return kBiUnassigned;
  }
}

// ---- pictures --------------------------------------------------------------

int CHmiCvm::CallPicture(int32_t n) {
  // Both calls share the name in Arg(0); only 1101 also has a title in Arg(1) and numbers in
  // Arg(2) to Arg(5).
  if (const int rc = PopPictureArgs(n)) return rc;
  if (n == 1101 && !(IsAddress(Arg(0)) && IsAddress(Arg(1)))) return kHmiNotAddressTag;
  std::string name, title;
  if (!ReadText(Arg(0).u32, &name)) return kBiBadAddress;
  if (n == 1101 && !ReadText(Arg(1).u32, &title)) return kBiBadAddress;
  // The receivers only take note and act after the script (navigation
  // replaces the picture this machine belongs to).
  if (n == 1100) {
    // The pointer refers to a local string that is gone when this method returns, so a receiver
    // that acts later has to keep a copy of the text. The same holds for the block sent by 1101
    // and the two strings it points to.
    NotifyHost(ctx_.view, PICN_GOTOPIC, 0, 0, 0, reinterpret_cast<intptr_t>(name.c_str()));
    return 0;
  }
  HmiArgBlock block{};
  block.slot[0] = HmiSlotPtr(name.c_str());
  block.slot[1] = HmiSlotPtr(title.c_str());
  // Slot and argument numbers agree: Arg(2) goes to slot 2, up to Arg(5) in slot 5.
  for (int i = 2; i < 6; ++i) block.slot[i] = HmiSlotInt(Arg(i).i32);
  NotifyHost(ctx_.view, PICN_POPUPPIC, 0, 0, 0, reinterpret_cast<intptr_t>(&block));
  return 0;
}

// ---- ActiveX and plug-in objects ----------------------------------------------

int CHmiCvm::CallOcx(int32_t n) {
  const VmBuiltin* b = FindVmBuiltin(n);
  if (b == nullptr) return kBiUnassigned;
  if (ctx_.picture == nullptr) return kBiUnassigned;
  if (const int rc = PopCounted(b->minCells, b->maxCells, kHmiNoCountCell, kHmiBadOcxCount, kHmiNoCountCell, 1)) {
    return rc;
  }
  // The count includes its own cell, which is why 2 and 4 are subtracted below. With a count of 6,
  // Arg(1) is the object, Arg(2) the member name, Arg(3) the result address, and Arg(4) and Arg(5)
  // are the two parameters.
  const int count = Arg(0).i32;
  if (!(IsAddress(Arg(1)) && IsAddress(Arg(2)) && IsAddress(Arg(3)))) return kHmiNotAddress;
  CDrawObj* obj = nullptr;
  if (const int rc = FindObject(Arg(1), &obj)) return rc;
  if (obj == nullptr) return 0;
  if (n == 1205) {
    auto* plugin = dynamic_cast<CDrawPlugin*>(obj);
    if (plugin == nullptr || obj->GetObjType() != kObjPlugin) return kHmiWrongObject;
    // From the method's name on: name, result, parameters.
    if (plugin->CallMethod(&Arg(2), count - 2, this) != 1) return kHmiCallFailed;
    Accumulator() = IntCell(1);
    return 0;
  }
  // 1200 reads a property, 1201 writes one (one value), 1202 calls a method
  // with the cells after the result address.
  std::string member;
  if (!ReadText(Arg(2).u32, &member)) return kBiBadAddress;
  const int kind = n == 1200 ? kInvokeGet : n == 1201 ? kInvokePut : kInvokeMethod;
  const int rc = CallOcxMember(obj, kind, member.c_str(), &Arg(4), count - 4, Arg(3), this);
  // Only 1 means success. Any other result, 0 included, is handed on unchanged as the return code
  // of this call.
  if (rc != 1) return rc;
  Accumulator() = IntCell(1);
  return 0;
}

// ---- tags ------------------------------------------------------------------------

int CHmiCvm::PopTagCells(int32_t n) {
  // The caller must already have found the entry for n, as b is used without a test.
  const VmBuiltin* b = FindVmBuiltin(n);
  return PopCounted(b->minCells, b->maxCells, kHmiNoCountCell, kHmiBadCell, kHmiBadCell, 0);
}

// Copies data into script memory as a NUL-terminated text, cut to the smaller of the size the
// script claims and the space left in the block. With claimed 10, 500 bytes left and 20 bytes of
// data, 9 are copied, the NUL goes to p[9] and the accumulator becomes 9, the count without the
// NUL.
int CHmiCvm::CopyOut(const VmValue& buf, int32_t claimed, const uint8_t* data, size_t length) {
  uint32_t left = 0;
  uint8_t* p = BlockAt(buf.u32, &left);
  if (p == nullptr) return kBiBadAddress;
  if (claimed < 1) return 0;  // no room even for the NUL
  const size_t room = std::min<size_t>(static_cast<size_t>(claimed), left);
  const size_t copied = std::min(length, room - 1);
  std::memcpy(p, data, copied);
  p[copied] = 0;
  Accumulator() = IntCell(static_cast<int32_t>(copied));
  return 0;
}

namespace {

// A tag value into the script variable at dest, by the destination's base
// type; false when the type takes no tag value.
bool StoreTagValue(CCvm& vm, const VmValue& dest, const CBaseVal& v) {
  // The cases below fill the front of this buffer with the value in the destination's own width,
  // and one write at the end stores just that many bytes.
  uint8_t bytes[8] = {};
  size_t width;
  switch (dest.type & kTypeBaseMask) {
    case VMT_CHAR:
      // A char destination receives the formatted text of the value, not a one-byte number.
      return vm.WriteTextCut(dest.u32, FormatTagValue(v)) >= 0;
    case VMT_UCHAR: {
      // Keeps the low 8 bits: 300 is stored as 44. The 16-bit case below cuts in the same way.
      bytes[0] = static_cast<uint8_t>(ValueAsInt(v));
      width = 1;
      break;
    }
    case VMT_SHORT:
    case VMT_USHORT: {
      const uint16_t s = static_cast<uint16_t>(ValueAsInt(v));
      std::memcpy(bytes, &s, 2);
      width = 2;
      break;
    }
    case VMT_INT:
    case VMT_UINT: {
      const int32_t i = ValueAsInt(v);
      std::memcpy(bytes, &i, 4);
      width = 4;
      break;
    }
    case VMT_FLOAT: {
      const float f = static_cast<float>(ValueAsDouble(v));
      std::memcpy(bytes, &f, 4);
      width = 4;
      break;
    }
    case VMT_INT64: {
      const int64_t i = ValueAsInt64(v);
      std::memcpy(bytes, &i, 8);
      width = 8;
      break;
    }
    case VMT_DOUBLE: {
      const double d = ValueAsDouble(v);
      std::memcpy(bytes, &d, 8);
      width = 8;
      break;
    }
    default: return false;
  }
  return vm.WriteBytesCut(dest.u32, bytes, width);
}

// A script cell as a tag value; false for a cell that is no number.
bool CellToValue(const VmValue& c, CBaseVal* out) {
  *out = CBaseVal{};
  out->time = NowTenths();
  if (c.type & kTypeRef) return false;
  // Integers of up to 32 bits leave the switch by break and share VT_INT32; the wider and floating
  // types set their own type and return at once. Narrow cells widen by their own signedness, so a
  // byte of 0xFF becomes -1 from VMT_CHAR but 255 from VMT_UCHAR.
  switch (c.type & 0x3F) {
    case VMT_CHAR: out->value.i32 = c.i8; break;
    case VMT_UCHAR: out->value.i32 = c.u8; break;
    case VMT_SHORT: out->value.i32 = c.i16; break;
    case VMT_USHORT: out->value.i32 = c.u16; break;
    case VMT_INT:
    case VMT_UINT: out->value.i32 = c.i32; break;
    case VMT_FLOAT:
      out->type = VT_FLOAT32;
      out->value.f32 = c.f32;
      return true;
    case VMT_INT64:
      out->type = VT_INT64;
      out->value.i64 = c.i64;
      return true;
    case VMT_DOUBLE:
      out->type = VT_FLOAT64;
      out->value.f64 = c.f64;
      return true;
    default: return false;
  }
  out->type = VT_INT32;
  return true;
}

}  // namespace

int CHmiCvm::CallTag(int32_t n) {
  const VmBuiltin* b = FindVmBuiltin(n);
  if (b == nullptr) return kBiUnassigned;
  const bool counted = b->kind == VmCallKind::kCounted;
  if (const int rc = counted ? PopTagCells(n) : PopArgs(b->paramCount)) return rc;
  // Arguments of a counted call sit behind the count cell.
  const int first = counted ? 1 : 0;
  const VmValue& nameCell = Arg(first);
  const VmValue& dataCell = Arg(first + 1);
  // 1504 carries the value itself in the data cell, so that cell is exempt from both the address
  // test and the block test below.
  if (!IsAddress(nameCell) || (n != 1504 && !IsAddress(dataCell))) return kHmiNotAddressTag;
  std::string name;
  if (!ReadText(nameCell.u32, &name)) return kBiBadAddress;
  uint32_t left = 0;
  // The space left that is found here is used again by 1506 to limit the blob.
  if (n != 1504 && BlockAt(dataCell.u32, &left) == nullptr) return kBiBadAddress;
  CHostLink view(ctx_.view);
  CHostLink host(ctx_.host);
  switch (n) {
    case 1500:
    case 1501: {
      CBaseVal v{};
      const int rc = n == 1500 ? view.GetTagVal(name.c_str(), &v) : host.ReadLocalVal(name.c_str(), &v);
      // An unanswered request or a destination type that takes no value is no script error: the
      // call still returns 0, and the script recognises failure by the 0 in the accumulator.
      if (rc == 0 && StoreTagValue(*this, dataCell, v)) Accumulator() = IntCell(1);
      return 0;
    }
    case 1502:
    case 1503:
    case 1507:
    case 1508: {
      CVarVal v{};
      // 1502 and 1503 read a local variable from the host window, 1507 and 1508 a database tag
      // from the view window.
      const int rc = n <= 1503 ? host.ReadLocalVar(name.c_str(), &v) : view.GetTagVarVal(name.c_str(), &v);
      if (rc != 0) return 0;
      // The length arrives with the answer, so it is capped at the size of v.data before anything
      // is read from there.
      return CopyOut(dataCell, Arg(2).i32, v.data, std::min<size_t>(v.length, kVarMax));
    }
    case 1504: {
      CBaseVal v;
      if (!CellToValue(dataCell, &v)) return 0;
      if (host.WriteLocalVal(name.c_str(), &v) == 0) Accumulator() = IntCell(1);
      return 0;
    }
    case 1505:
    case 1506: {
      CVarVal v{};
      v.time = NowTenths();
      if (n == 1505) {
        std::string text;
        // The limit keeps the text within v.data, one byte short of its 1000, so the zeroed last
        // byte stays untouched.
        ReadText(dataCell.u32, &text, kVarSendMax);
        v.type = VT_STRING;
        v.length = static_cast<uint16_t>(text.size());
        std::memcpy(v.data, text.data(), text.size());
      } else {
        const int32_t size = Arg(2).i32;
        if (size < 0) return 0;  // nothing to send
        // The smallest of the three limits wins: a size of 2000 with 300 bytes left in the block
        // sends 300. A size of 0 still sends an empty blob.
        const size_t len = std::min<size_t>({static_cast<size_t>(size), kVarSendMax, left});
        v.type = VT_BLOB;
        v.length = static_cast<uint16_t>(len);
        std::memcpy(v.data, BlockAt(dataCell.u32, &left), len);
      }
      if (host.WriteLocalVar(name.c_str(), &v) == 0) Accumulator() = IntCell(1);
      return 0;
    }
    default: return kBiUnassigned;
  }
}

// ---- window controls -----------------------------------------------------------

int CHmiCvm::CallControl(int32_t n) {
  if (const int rc = PopPictureArgs(n)) return rc;
  if ((n == 1605 || n == 1606) && !(IsAddress(Arg(0)) && IsAddress(Arg(1)))) return kBiUnassigned;
  CDrawObj* obj = nullptr;
  if (const int rc = FindObject(Arg(0), &obj)) return rc;
  if (obj == nullptr) return 0;
  const int type = obj->GetObjType();
  // Stays null for every other object type, and calls 1600 and 1601 then do nothing and leave 0 in
  // the accumulator.
  auto* button = type == kObjCheckBox || type == kObjRadioButton ? dynamic_cast<CDrawPushBt*>(obj) : nullptr;
  switch (n) {
    case 1600:
      if (button != nullptr) Accumulator() = IntCell(button->button.GetCheck());
      return 0;
    case 1601:
      if (button != nullptr) button->button.SetCheck(Arg(1).i32, 1);
      return 0;
    case 1605: {
      std::string text;
      obj->GetText(&text);
      // Puts the number of bytes copied into the accumulator, which is 0 for an empty text.
      return CopyOut(Arg(1), Arg(2).i32, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    case 1606: {
      std::string text;
      if (!ReadText(Arg(1).u32, &text)) return kBiBadAddress;
      obj->SetText(text.c_str());
      return 0;
    }
    case 1680:
      if (type >= 101 && type <= 198) obj->Enable(Arg(1).i32);
      return 0;
    default: return kBiUnassigned;
  }
}

// ---- device control ------------------------------------------------------------

int CHmiCvm::CallDevice(int32_t n) {
  const VmBuiltin* b = FindVmBuiltin(n);
  if (b == nullptr) return kBiUnassigned;
  // Pops the cells itself instead of through PopArgs, so that a cell that cannot be popped is
  // reported as kHmiBadCell like the other argument errors here.
  for (int i = 0; i < b->paramCount; ++i) {
    if (!PopCell(&Arg(i))) return kHmiBadCell;
  }
  const bool full = n == 2100;
  // The cells that must be addresses in both forms: ip, device, tag and the data to send. Only
  // 2100 adds the four result addresses in Arg(7) to Arg(10).
  for (int i : {0, 2, 3, 6}) {
    if (!IsAddress(Arg(i))) return kHmiBadCell;
  }
  if (full) {
    for (int i = 7; i <= 10; ++i) {
      if (!IsAddress(Arg(i))) return kHmiBadCell;
    }
  }
  std::string ip, device, tag;
  if (!ReadText(Arg(0).u32, &ip) || !ReadText(Arg(2).u32, &device) || !ReadText(Arg(3).u32, &tag)) {
    return kBiBadAddress;
  }
  uint32_t left = 0;
  const uint8_t* data = BlockAt(Arg(6).u32, &left);
  if (data == nullptr) return kBiBadAddress;
  const int32_t dataLen = Arg(5).i32;
  // A device must never get a cut command.
  if (dataLen < 0 || static_cast<size_t>(dataLen) > kCtrlDataSize || static_cast<uint32_t>(dataLen) > left) {
    return kHmiBadCell;
  }
  // The result addresses are resolved before the command goes out; otherwise a bad one would be
  // noticed only after the device had already acted.
  if (full) {
    for (int i = 7; i <= 10; ++i) {
      if (BlockAt(Arg(i).u32, &left) == nullptr) return kBiBadAddress;
    }
  }
  uint8_t sent[kCtrlDataSize];
  std::memcpy(sent, data, static_cast<size_t>(dataLen));
  uint8_t retCode = 0;
  char errText[kCtrlTextSize] = {};
  int32_t retSize = 0;
  uint8_t retData[kCtrlDataSize] = {};
  const int rc = CHostLink(ctx_.host).Ctrl(ip.c_str(), Arg(1).u16, device.c_str(), tag.c_str(), Arg(4).i32, dataLen,
                                           sent, &retCode, errText, &retSize, retData);
  // Both forms give the script the result of Ctrl; the shorter form ends here and drops the
  // returned code, text and data.
  Accumulator() = IntCell(rc);
  if (!full) return 0;
  // Guarantees an end for WriteTextCut even if the whole buffer was filled.
  errText[kCtrlTextSize - 1] = '\0';
  WriteBytesCut(Arg(7).u32, &retCode, 1);
  WriteTextCut(Arg(8).u32, errText);
  WriteBytesCut(Arg(9).u32, &retSize, sizeof retSize);
  // The script's size variable gets retSize as reported, but the bytes copied are held between 0
  // and the size of retData: a retSize of -1 copies nothing.
  const size_t back = static_cast<size_t>(std::clamp<int32_t>(retSize, 0, static_cast<int32_t>(kCtrlDataSize)));
  WriteBytesCut(Arg(10).u32, retData, back);
  return 0;
}
