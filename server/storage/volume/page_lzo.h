// LZO1X-1 compression of page blocks, shared by the history pages and the
// SOE record pages.
#pragma once

#include <cstddef>
#include <cstdint>

// Initialises liblzo2 once per process (thread-safe); false when the
// library refuses, in which case every pack and unpack fails.
bool LzoReady();
// Work memory one LZO1X-1 compressor needs.
size_t LzoWorkMemSize();
// LZO1X-1 compression; `out` must hold len + len/16 + 67 bytes. Returns the
// output length, or -1 on a compressor error.
int32_t LzoCompress(const uint8_t* in, int32_t len, uint8_t* out, void* wrkmem);
// Safe LZO1X decompression into at most `cap` bytes. Returns the output
// length, or -1 when the input is damaged, runs short or does not fit.
int32_t LzoDecompress(const uint8_t* in, int32_t len, uint8_t* out, int32_t cap);
