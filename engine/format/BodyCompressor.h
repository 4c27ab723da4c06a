// Compressing a patch body into one bzip2 stream: with libbz2 in one piece,
// or block by block on a pool of threads. Both write the same bytes for the
// same input and block size, those that libbz2 writes when it is given the
// input with BZ_RUN and then told BZ_FINISH (as bzip2(1) does), so a patch
// does not depend on the machine or the thread count that made it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace qd4 {

class IBodyCompressor {
public:
    virtual ~IBodyCompressor() = default;

    // Compresses nSize more bytes. Compressed bytes are appended to the
    // output given at creation as they become ready, in stream order.
    // Throws std::runtime_error when libbz2 fails, std::bad_alloc, and
    // std::system_error when no thread can be started; the compressor is of
    // no further use then.
    virtual void Write(const void* pData, std::size_t nSize) = 0;
    // Compresses what is left and appends the end of the stream. Throws as
    // Write does.
    virtual void Finish() = 0;
};

// The most threads a compressor takes; each holds a block and libbz2's
// tables, some 10 MB at block size 9.
constexpr unsigned kMaxCompressThreads = 64;

// Compressing threads when none are asked for: one per core.
unsigned DefaultCompressThreads();

// A compressor at nBlockSize (1..9, units of 100 000 bytes) that appends to
// out, which must outlive it. nThreads 1 compresses in this thread with libbz2
// alone; more compress up to that many blocks at a time (at most
// kMaxCompressThreads); 0 takes DefaultCompressThreads(). Throws
// std::runtime_error when libbz2 cannot start.
std::unique_ptr<IBodyCompressor> MakeBodyCompressor(int nBlockSize, unsigned nThreads,
                                                    std::vector<unsigned char>& out);

} // namespace qd4
