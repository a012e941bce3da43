// ReplyBuilder: a growable byte buffer holding one outgoing frame of the
// database protocol (or, used as a plain buffer, a payload being assembled).
// Its capacity never passes kFrameMaxLength, so nothing a handler appends can
// make a frame the peer would refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "common/frame_header.h"

class ReplyBuilder {
  // Growing the buffer leaves the new bytes as they are: every byte of a
  // frame is written before it is sent, so zeroing a 240 KB page of samples
  // first would only cost time. Extend still zeroes what it appends.
  template <class T>
  struct UninitAlloc : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = UninitAlloc<U>;
    };
    UninitAlloc() = default;
    template <class U>
    UninitAlloc(const UninitAlloc<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };

 public:
  static constexpr uint32_t kGrowStep = 131072;
  static constexpr uint32_t kMaxCapacity = kFrameMaxLength;
  // A buffer grown past this is given back when the next frame starts, so
  // one huge reply does not pin memory in every worker.
  static constexpr uint32_t kKeepCapacity = 262144;

  ReplyBuilder() = default;
  ReplyBuilder(const ReplyBuilder&) = delete;
  ReplyBuilder& operator=(const ReplyBuilder&) = delete;

  // Starts a new frame (previous content discarded): header, then payload
  // (which must not point into this builder).
  // Header flags = flags | (request id << 2). False, with the buffer left
  // empty, when the payload is longer than kFrameMaxPayload. A null payload
  // or a length of 0 makes a header-only frame.
  bool Build(uint8_t group, uint8_t sub, uint8_t flags, uint8_t status, const void* payload,
             uint32_t payloadLen, uint8_t requestId);

  // A frame whose payload is written in place, for replies that would
  // otherwise be assembled elsewhere and copied in: OpenFrame starts a new
  // frame (previous content discarded) with room for maxPayload bytes and
  // returns where the payload goes (null when maxPayload passes
  // kFrameMaxPayload); CloseFrame then writes the header for the first
  // payloadLen bytes (at most maxPayload). Any other call in between
  // discards the open frame.
  uint8_t* OpenFrame(uint32_t maxPayload);
  bool CloseFrame(uint8_t group, uint8_t sub, uint8_t flags, uint8_t status, uint32_t payloadLen,
                  uint8_t requestId);

  // Plain-buffer use (payload assembly).
  // Empties the buffer; gives memory back when it had grown past kKeepCapacity.
  void Clear();
  // False (nothing appended) when the result would pass kMaxCapacity.
  bool Append(const void* data, uint32_t len);
  // Appends len zero bytes and returns where they start; null when the result
  // would pass kMaxCapacity. The pointer is valid until the next append.
  uint8_t* Extend(uint32_t len);
  // Cuts the content back to len bytes (len <= Size()).
  void Truncate(uint32_t len);

  // Exchanges the contents (and the sealed mark) of two builders without
  // copying, so a frame prepared ahead can be handed to the sender.
  void Swap(ReplyBuilder& other) noexcept {
    m_buf.swap(other.m_buf);
    std::swap(m_sealed, other.m_sealed);
  }
  // A sealed builder holds a frame exactly as it is to go on the wire
  // (already wrapped where it had to be); the next Clear, Build or OpenFrame
  // lifts the mark.
  void Seal() { m_sealed = true; }
  bool Sealed() const { return m_sealed; }

  const uint8_t* Data() const { return m_buf.data(); }
  uint8_t* MutableData() { return m_buf.data(); }
  uint32_t Size() const { return static_cast<uint32_t>(m_buf.size()); }
  bool Empty() const { return m_buf.empty(); }
  size_t Capacity() const { return m_buf.capacity(); }

 private:
  // Makes room for `total` bytes in steps of kGrowStep.
  bool Reserve(size_t total);

  std::vector<uint8_t, UninitAlloc<uint8_t>> m_buf;
  bool m_sealed = false;
};
