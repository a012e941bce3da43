/*
 * Hosts an ActiveX control in the drawing and carries its saved bytes between control, picture and
 * archive. `state` and `stateLength` are the picture's own copy: Serialize reads and writes them,
 * Attach creates the control and feeds it the bytes, and CaptureState fetches new ones, as it does
 * after the property pages close. Storing does not ask the running control, so changes made in it
 * are saved only once CaptureState has run. The class id must be set, by SetClsid or by loading,
 * before Attach can create anything.
 */
#include "graphics/model/draw_ocx.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "graphics/doc/draw_helpers.h"

#include "common/gbk.h"
#include "platform/wnd/message_box.h"
#include "platform/wnd/wnd_msg.h"

namespace {

constexpr DWORD kOcxStyle = plat::WS_CHILD | plat::WS_VISIBLE | plat::WS_CLIPSIBLINGS;
constexpr int32_t kOcxId = -1;  // 0xFFFF
constexpr size_t kCopyBlock = 1024;

const std::string& NoPagesText() {
  static const std::string text = plat::Utf8ToGbk("该ActiveX无属性页，请使用属性列表!");
  return text;
}

}  // namespace

// ---- COcxWnd ---------------------------------------------------------------

COcxWnd::~COcxWnd() { Destroy(); }

bool COcxWnd::CreateControl(const CLSID& clsid, DWORD style, const RECT& rect, HWND parent,
                            int32_t id) {
  // An earlier control goes first, so the object hosts one at a time.
  Destroy();
  // An unknown class gets no window at all.
  if (!plat::com::IsClassRegistered(clsid)) return false;
  if (!Create(plat::com::ControlSiteClass(), "", style, rect, parent, id)) return false;
  // The control needs the handle of its window, so the window is made first and taken down again
  // if the control fails.
  if (FAILED(site.AttachControl(clsid, Handle()))) {
    DestroyWindow();
    return false;
  }
  return true;
}

void COcxWnd::Destroy() {
  // The control is let go before the window it lives in disappears.
  site.Destroy();
  DestroyWindow();
}

// ---- CDrawCtrlOcx ------------------------------------------------------------

CDrawCtrlOcx::CDrawCtrlOcx() = default;

CDrawCtrlOcx::~CDrawCtrlOcx() { ReleaseWindow(); }

void CDrawCtrlOcx::Serialize(plat::Archive& ar) {
  CDrawObj::Serialize(ar);
  if (ar.IsStoring()) {
    ar.WriteRaw(clsid);
    const auto bytes = state.Bytes();
    // The length field has 32 bits, so the same clamped count is used for the field and for the
    // bytes.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX));
    ar << n;
    ar.WriteBytes(bytes.data(), n);
  } else {
    // Class id and bytes are read into locals, so a stream that ends early throws before these
    // members change.
    CLSID id{};
    ar.ReadRaw(id);
    uint32_t n = 0;
    ar >> n;
    // The length is checked against what the stream still holds before
    // anything is allocated for it.
    ar.Require(n, 1);
    std::vector<uint8_t> bytes = ar.ReadBlock(n);
    clsid = id;
    state.SetLength(0);
    state.SeekToBegin();
    if (!bytes.empty()) state.Write(bytes.data(), bytes.size());
    stateLength = n;
  }
}

IUnknown* CDrawCtrlOcx::Control() const {
  return ocxWnd != nullptr ? ocxWnd->site.Control() : nullptr;
}

int CDrawCtrlOcx::Attach(const ObjContext* ctx, int runMode) {
  if (ocxWnd != nullptr) return 1;
  if (IsNullGuid(clsid)) return 0;
  CDrawObj::Attach(ctx, runMode);
  // Held locally until the control exists: a failure destroys it on return and leaves `ocxWnd`
  // null for another try.
  auto wnd = std::make_unique<COcxWnd>();
  const DWORD style = kOcxStyle | (runMode == kRunModeEdit ? plat::WS_DISABLED : 0);
  if (!wnd->CreateControl(clsid, style, DeviceRect(WindowView()), context.view, kOcxId)) return 0;
  ocxWnd = std::move(wnd);
  window = ocxWnd.get();
  if (stateLength != 0) {
    ComPtr<IStream> stream;
    ComPtr<IPersistStreamInit> persist = ocxWnd->site.Query<IPersistStreamInit>();
    if (persist && SUCCEEDED(plat::CreateMemoryStream(stream.Out()))) {
      const auto bytes = state.Bytes();
      bool written = true;
      // 2500 bytes go in as 1024, 1024 and 452. The stream is then wound back, because Load reads
      // from the current position.
      for (size_t off = 0; off < bytes.size() && written; off += kCopyBlock) {
        const size_t n = std::min(kCopyBlock, bytes.size() - off);
        written = SUCCEEDED(stream->Write(bytes.data() + off, static_cast<ULONG>(n), nullptr));
      }
      // A control that refuses its bytes keeps its default state.
      if (written && SUCCEEDED(stream->Seek(0, STREAM_SEEK_SET, nullptr))) persist->Load(stream.Get());
    }
    plat::InvalidateRect(ocxWnd->Handle(), nullptr, TRUE);
  }
  return 0;
}

void CDrawCtrlOcx::ReleaseWindow() {
  if (ocxWnd != nullptr) ocxWnd->Destroy();
  ocxWnd.reset();
  // This points at the object `ocxWnd` has just deleted, so the two must be cleared together.
  window = nullptr;
}

bool CDrawCtrlOcx::CaptureState() {
  if (ocxWnd == nullptr) return false;
  ComPtr<IPersistStreamInit> persist = ocxWnd->site.Query<IPersistStreamInit>();
  ComPtr<IStream> stream;
  if (!persist || FAILED(plat::CreateMemoryStream(stream.Out()))) return false;
  if (FAILED(persist->Save(stream.Get(), TRUE))) return false;
  uint64_t length = 0;
  // After Save the stream stands behind the last byte written, so its position is the length.
  // Anything that does not fit the 32-bit length field is refused.
  if (FAILED(stream->Seek(0, STREAM_SEEK_CUR, &length)) || length > UINT32_MAX) return false;
  if (FAILED(stream->Seek(0, STREAM_SEEK_SET, nullptr))) return false;
  // Into a copy first: a control that fails half way leaves the state the
  // picture had.
  plat::MemFile captured(1024);
  uint8_t block[kCopyBlock];
  try {
    for (uint64_t left = length; left > 0;) {
      const ULONG want = static_cast<ULONG>(std::min<uint64_t>(left, kCopyBlock));
      ULONG got = 0;
      // A short read counts as failure, since the stream has just reported that many bytes.
      if (FAILED(stream->Read(block, want, &got)) || got != want) return false;
      captured.Write(block, got);
      left -= got;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  state = std::move(captured);
  stateLength = static_cast<uint32_t>(length);
  return true;
}

int CDrawCtrlOcx::ShowPropPage(HWND parent) {
  if (ocxWnd == nullptr || !ocxWnd->site.Query<IOleObject>()) return 0;
  std::string caption = GetTypeName() != nullptr ? GetTypeName() : "";
  if (!name.empty()) caption += "[" + name + "]";

  // A control without pages, or one whose page list cannot be had, gets
  // the message: nothing here is allowed to escape as an exception.
  CAUUID pages;
  // This value stands when the control does not offer the interface, which leads to the message
  // below.
  HRESULT hr = E_NOINTERFACE;
  if (auto spp = ocxWnd->site.Query<ISpecifyPropertyPages>()) hr = spp->GetPages(&pages);
  if (SUCCEEDED(hr)) {
    IUnknown* objects[] = {ocxWnd->site.Control()};
    hr = plat::OleCreatePropertyFrame(parent, 0, 0, caption.c_str(), 1, objects, pages.cElems,
                                      pages.pElems, LOCALE_USER_DEFAULT, 0, nullptr);
    // The control allocated the page array and the caller must free it, whether or not the frame
    // opened.
    plat::CoTaskMemFree(pages.pElems);
    if (SUCCEEDED(hr)) {
      // The frame is modal, so the edits are finished here. The result is not looked at: if the
      // control cannot save, the old bytes stay and the call still returns 1.
      CaptureState();
      return 1;
    }
  }
  plat::MessageBoxA(parent, NoPagesText().c_str(), caption.c_str(), plat::MB_OK);
  return 0;
}

int CDrawCtrlOcx::GetPropList(PropList* list) {
  CDrawObj::GetPropList(list);
  MakePropItem(kPropPage, kKindPageButton, &list->items[list->count]);
  list->count += 1;
  AddPlaceRows(list);
  return list->count;
}

// The list holds just its end mark, so no events are offered for actions.
int CDrawCtrlOcx::GetActionList(ActList* list) { return FillActionList(*this, list, {0}); }
