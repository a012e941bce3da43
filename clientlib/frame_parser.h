// CFrameParser: cuts the byte stream received from the server into frames.
// A header is trusted only when its marker, CRC and length all hold; a
// damaged or foreign stream is resynchronised on the next good header, and
// nothing the peer sends can make it hold more than one frame plus one read.
#pragma once

#include <cstdint>

#include "clientlib/frame_buf.h"

class CFrameParser {
 public:
  enum : int {
    kIdle = 0,         // nothing usable pending
    kMarkerHeld = 1,   // a marker waits for the rest of its header
    kPartial = 2,      // a frame is partly received
    kComplete = 3,     // Frame() holds a whole frame
  };
  // Storage the frame and pending buffers keep when they are emptied.
  static constexpr int kKeep = 131072;

  CFrameParser() : m_frame(65536), m_pending(65536) {}

  // Takes newly received bytes and returns the state after scanning. While
  // a complete frame has not been released, new bytes only wait in pending.
  int Feed(const void* bytes, int count);
  // Scans pending bytes for the next frame; call again after Release().
  int Scan();
  // The caller has taken the complete frame: empty it and go back to idle.
  void Release();
  // Forgets everything received (a new connection starts a new stream).
  void Clear();

  int State() const { return m_state; }
  const CFrameBuf& Frame() const { return m_frame; }
  int ExpectedLength() const { return m_expected; }
  int PendingLength() const { return m_pending.Length(); }

 private:
  CFrameBuf m_frame;    // the frame being assembled or just completed
  int m_expected = 0;   // length field of that frame's header
  int m_state = kIdle;
  CFrameBuf m_pending;  // received bytes not yet scanned
};
