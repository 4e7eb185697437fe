// Inflating a piece of a compressed file whose stored bytes are all at
// hand and whose length once inflated is known: a whole small file (a zlib
// stream) or one chunk between two restart points (raw deflate data). With
// the whole input and output there, libdeflate inflates about three times
// as fast as zlib's streaming inflate, which stays for files read from the
// start without restart points.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kitfs {

class WholeInflater {
public:
    WholeInflater();
    ~WholeInflater();
    WholeInflater(const WholeInflater &) = delete;
    WholeInflater &operator=(const WholeInflater &) = delete;

    // False when there was no memory for the inflater.
    bool ready() const;

    // A whole zlib stream of inLen bytes inflating to exactly outLen bytes,
    // its checksum included. False on anything else: damaged data, other
    // lengths, bytes after the stream.
    bool Zlib(const uint8_t *in, size_t inLen, uint8_t *out, size_t outLen);

    // Raw deflate blocks of inLen bytes inflating to exactly outLen bytes,
    // the last of them final when final is set; when it is not, the data
    // must end on a byte boundary (a flush), and in must have room for
    // kRawSlack bytes after inLen, which are overwritten. False on anything
    // else.
    bool Raw(uint8_t *in, size_t inLen, bool final, uint8_t *out, size_t outLen);
    static constexpr size_t kRawSlack = 2;

private:
    struct State;
    State *state_;
};

}  // namespace kitfs
