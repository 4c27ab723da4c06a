// Decoding the bzip2 stream of a patch body: with libbz2 in one piece, or
// block by block on a pool of threads. Both give the same bytes and stop at
// the same byte of a damaged stream, so that the record reader cannot tell
// them apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qd4 {

class CPosixCalls;

class IBodyDecoder {
public:
    virtual ~IBodyDecoder() = default;

    // Copies up to nCount further bytes of the stream to pBuf. Fewer only
    // when no byte follows them; Ended() then tells how the stream ended.
    virtual std::size_t Read(void* pBuf, std::size_t nCount) = 0;
    // True when at least one more byte follows, decoding as far as needed to
    // know.
    virtual bool MoreFollows() = 0;
    // Once no byte follows: true when the stream ended with its end marker
    // and every checksum right; false for damage, a cut or a read error.
    virtual bool Ended() const = 0;
    // How many bytes of the file, counted from its start, decoding has
    // consumed so far.
    virtual std::uint64_t CompressedPosition() const = 0;
};

// Decoding threads when none are asked for: one per core, at most 8. Only
// the options (CApplyOptions::nThreads) choose another count.
unsigned DefaultDecodeThreads();

// A decoder of the bzip2 stream that starts at byte nStart of the open file
// fd (read through calls from this thread only; the caller keeps fd open,
// and calls alive, for the decoder's life and closes fd). nThreads 1 decodes in
// this thread with libbz2 alone; more decode that many blocks at a time; 0
// takes DefaultDecodeThreads(). Bytes after the stream's end marker are never
// looked at. nSizeHint, the file's size as the caller last saw it, only
// sizes the buffers: the stream is read to its end wherever that is.
std::unique_ptr<IBodyDecoder> MakeBodyDecoder(CPosixCalls& calls, int fd, std::uint64_t nStart, std::uint64_t nSizeHint,
                                              unsigned nThreads);

} // namespace qd4
