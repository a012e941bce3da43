// COM-lite: the in-process component model that ActiveX controls in
// pictures (and later the OPC server) are written against. One apartment
// (the thread of the view), no registry, no other processes, no licences:
// a class can be created only when its factory was put into the class
// table by code of this process.
//
// Records and interfaces keep the familiar names at global scope (like
// win_types.h); the functions live in namespace plat.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <tuple>
#include <utility>

#include "platform/core/win_types.h"

using HRESULT = int32_t;
using ULONG = uint32_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using LCID = uint32_t;
using DISPID = int32_t;
using MEMBERID = int32_t;
using IID = GUID;
using CLSID = GUID;

constexpr HRESULT MakeHresult(uint32_t v) { return static_cast<HRESULT>(v); }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHresult(0x80030001);
constexpr HRESULT STG_E_READFAULT = MakeHresult(0x8003001E);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHresult(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHresult(0x80020003);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHresult(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHresult(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHresult(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = MakeHresult(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHresult(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = MakeHresult(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = MakeHresult(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = MakeHresult(0x8002000B);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHresult(0x8002000E);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHresult(0x8002802B);

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
inline bool IsNullGuid(const GUID& g) { return g == GUID{}; }

// The interface ids are this system's own; nothing outside the process
// ever sees them.
constexpr IID MakeOwnIid(uint32_t n) {
  return GUID{0x51E10000u + n, 0x4C0E, 0x4F11, {0x9A, 0x51, 0x43, 0x4F, 0x4D, 0x4C, 0x49, 0x54}};
}

struct IUnknown {
  static constexpr IID iid = MakeOwnIid(0);
  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// A counted reference: Release at the end of its life.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes a reference the caller already holds.
  static ComPtr Adopt(T* p) {
    ComPtr c;
    c.p_ = p;
    return c;
  }
  // Adds a reference of its own.
  explicit ComPtr(T* p) : p_(p) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  void Reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For the out parameter of a call that hands over a reference.
  T** Out() {
    Reset();
    return &p_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  T* Detach() { return std::exchange(p_, nullptr); }

  // The interface I of the same object, or empty.
  template <class I>
  ComPtr<I> As() const {
    ComPtr<I> out;
    if (p_ != nullptr) p_->QueryInterface(I::iid, out.OutVoid());
    return out;
  }

 private:
  T* p_ = nullptr;
};

namespace plat::com {

// The reference counting and QueryInterface of an object implementing the
// interfaces Ifaces (each with a static `iid`). IUnknown answers with the
// first one. Objects are created with a count of 1 (New) and deleted when
// it reaches 0.
template <class... Ifaces>
class Object : public Ifaces... {
 public:
  HRESULT QueryInterface(const IID& id, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (id == IUnknown::iid) {
      *out = static_cast<IUnknown*>(static_cast<First*>(this));
    } else {
      (void)((id == Ifaces::iid ? (*out = static_cast<Ifaces*>(this), true) : false) || ...);
      if (*out == nullptr) *out = QueryMore(id);
    }
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~Object() = default;
  // Interfaces reached through a base of one of Ifaces (IDispatch below a
  // dual interface, say); null when none.
  virtual void* QueryMore(const IID&) { return nullptr; }

 private:
  using First = std::tuple_element_t<0, std::tuple<Ifaces...>>;
  std::atomic<ULONG> refs_{1};
};

// Makes an object with one reference, owned by the result.
template <class T, class... Args>
ComPtr<T> New(Args&&... args) {
  return ComPtr<T>::Adopt(new T(std::forward<Args>(args)...));
}

// ---- the class table ------------------------------------------------------
// A factory makes a new object and answers the asked interface.
using Factory = std::function<HRESULT(const IID& iid, void** out)>;

// Enters (or replaces) the class; false for the all-zero id or an empty
// factory.
bool RegisterClass(const CLSID& clsid, Factory factory);
// Removes it; false when it was not there.
bool UnregisterClass(const CLSID& clsid);
bool IsClassRegistered(const CLSID& clsid);

}  // namespace plat::com

namespace plat {

// Creates an object of a class in the table: REGDB_E_CLASSNOTREG for any
// other class (nothing outside the table is ever created).
HRESULT CoCreateInstance(const CLSID& clsid, const IID& iid, void** out);

// Memory that crosses interfaces (page lists) comes from here.
void* CoTaskMemAlloc(size_t bytes);
void CoTaskMemFree(void* p);

}  // namespace plat
