// ILogLineSource: where a log thread collects lines posted by threads that
// must never wait for the log's mutex (the TCP server's message ring).
#pragma once

#include <cstddef>
#include <cstdint>

class ILogLineSource {
 public:
  virtual ~ILogLineSource() = default;
  // Copies the oldest posted line into out (NUL-terminated) and removes it;
  // false when nothing is waiting.
  virtual bool TakeLine(char* out, size_t out_size) = 0;
};

// The stamp that starts every log line: "%04d-%d-%d %02d:%02d:%02d " of a
// time (seconds since 1970) in local time, into out (>= 32 bytes).
void FormatLogStamp(int64_t seconds, char* out, size_t out_size);
