#ifndef AMFU29_H
#define AMFU29_H

#include <cstdint>

/// Reads one AMF3 U29 integer, taking its bytes from `nextByte()`: up to
/// three bytes of seven bits with the high bit set to go on, then a fourth
/// byte of eight bits.
template <class NextByte>
uint32_t readAmfU29(NextByte nextByte)
{
    uint32_t v = 0;
    for (int n = 0; n < 3; ++n) {
        const uint8_t b = nextByte();
        if (!(b & 0x80))
            return (v << 7) | b;
        v = (v << 7) | (b & 0x7F);
    }
    return (v << 8) | nextByte();
}

#endif // AMFU29_H
