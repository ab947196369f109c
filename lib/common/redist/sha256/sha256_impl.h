#ifndef SHA256_IMPL_H
#define SHA256_IMPL_H

#include <cstdint>

// SHA-256 (FIPS 180-4) over a context record that the caller owns.

typedef struct kovo_SHA256_ctx
{
    uint32_t state[8];     // intermediate hash H0..H7; the hash itself after SHA256_final
    uint32_t bitCountHigh; // message length in bits, high half
    uint32_t bitCountLow;  // message length in bits, low half
    uint8_t block[64];     // the block being filled
    uint8_t blockUsed;     // bytes pending in block (0..63 between calls)
} kovo_SHA256_ctx;

/// Initial hash values, zero length, empty block.
void SHA256_init(kovo_SHA256_ctx* ctx);
/// Feeds len bytes; any length, including 0, any number of times.
void SHA256_update(kovo_SHA256_ctx* ctx, const void* data, uint32_t len);
/// Pads and compresses the last block(s); state then holds the hash as native words.
/// The context must be initialised again before it hashes anything else.
void SHA256_final(kovo_SHA256_ctx* ctx);
/// Writes the eight state words as 32 bytes, most significant byte first; nothing for a null output.
void SHA256_digest(const kovo_SHA256_ctx* ctx, uint8_t* digest);

#endif // SHA256_IMPL_H
