// Test helpers for the exports of qel4api: the library loaded once by path,
// and a scripted loopback server with a handle logged in to it.
#pragma once

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clientlib/tests/qel4api_loader.h"
#include "clientlib/tests/stub_server.h"
#include "common/safe_lock.h"

namespace qx_test {

using stub::Bytes;
using stub::Conn;
using stub::IdOf;
using stub::MakeFrame;

inline constexpr QelTime kT0 = 17092512000LL;  // 2024-03-01 00:00:00 UTC


inline Bytes Inflate(const Bytes& f) {
  if (f.size() <= 16 || (f[10] & 2) == 0) return f;
  Bytes out(4194304);
  lzo_uint len = out.size();
  if (lzo1x_decompress_safe(f.data() + 16, f.size() - 16, out.data(), &len, nullptr) != LZO_E_OK) return {};
  out.resize(len);
  return out;
}

inline Bytes PayloadOf(const Bytes& f) { return Bytes(f.begin() + 16, f.end()); }

template <class T>
T At(const Bytes& b, size_t off) {
  T v;
  memcpy(&v, b.data() + off, sizeof(T));
  return v;
}

template <class T>
void Put(Bytes& b, const T& v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + sizeof(T));
}

// The reply to a request frame: its group + 112, its sub-command and id.
inline Bytes Reply(const Bytes& req, uint8_t status, const Bytes& payload = {}, uint8_t flags = 0) {
  return MakeFrame(static_cast<uint8_t>(req[8] + 112), req[9], flags, status, IdOf(req), payload);
}

// Answers the requests of one connection; an empty answer closes it.
using Answer = std::function<std::vector<Bytes>(const Bytes& request, int index)>;

// A stub server for one connection plus a handle logged in to it. The
// requests are kept inflated, in order.
class Session {
 public:
  explicit Session(Answer answer)
      : server_({[this, answer](Conn& c) {
          if (c.AnswerLogin(0).empty()) return;
          Bytes f;
          for (int i = 0; c.ReadFrame(f, 5000); ++i) {
            const Bytes inner = Inflate(f);
            {
              QEL::CSafeLock g(&mu_);
              requests_.push_back(inner);
              packed_.push_back((f[10] & 2) != 0);
            }
            const std::vector<Bytes> out = answer(inner, i);
            if (out.empty()) return;
            for (const Bytes& b : out) c.Send(b);
          }
        }}) {
    h_ = Api().QX_Create();
    connect_rc_ = Api().QX_Connect(h_, "127.0.0.1", static_cast<short>(server_.Port()), "op", "pw");
  }
  ~Session() {
    Api().QX_Destory(h_);
    server_.Finish();
  }
  QX_HANDLE h() const { return h_; }
  int ConnectResult() const { return connect_rc_; }
  std::vector<Bytes> Requests() {
    QEL::CSafeLock g(&mu_);
    return requests_;
  }
  std::vector<bool> Packed() {
    QEL::CSafeLock g(&mu_);
    return packed_;
  }
  bool Connected() {
    int c = -1;
    Api().QX_IsConnnect(h_, &c);
    return c == 1;
  }

 private:
  QEL::CMutex mu_;
  std::vector<Bytes> requests_ GUARDED_BY(mu_);
  std::vector<bool> packed_ GUARDED_BY(mu_);
  stub::Server server_;
  QX_HANDLE h_ = nullptr;
  int connect_rc_ = -1;
};

inline CNameBaseVal Named(const char* name) {
  CNameBaseVal r;
  memset(&r, 0, sizeof(r));
  strncpy(r.name, name, sizeof(r.name) - 1);
  return r;
}

// n samples one tenth apart from t, with junk in the spare bytes.
inline Bytes Samples(QelTime t, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) {
    CBaseVal s;
    memset(&s, 0, sizeof(s));
    s.time = t + i;
    s.value.i32 = i;
    s.type = VT_INT32;
    s.reserved1 = 0xAB;
    s.reserved2 = 0xCDCDCDCD;
    Put(b, s);
  }
  return b;
}

}  // namespace qx_test
