#ifndef MD5_IMPL_H
#define MD5_IMPL_H

// The RFC 1321 message digest over an explicit running state.

typedef unsigned char md5_byte_t;
typedef unsigned int md5_word_t;

typedef struct md5_state_s
{
    md5_word_t count[2]; // bits fed so far, low word first
    md5_word_t abcd[4];  // chaining words A, B, C, D
    md5_byte_t buf[64];  // the block being filled
} md5_state_t;

/// Starts a digest.
void kovolib_md5_init(md5_state_t* pms);
/// Feeds nbytes bytes; nothing happens for nbytes <= 0.
void kovolib_md5_append(md5_state_t* pms, const md5_byte_t* data, int nbytes);
/// Pads, feeds the bit count and writes the 16 digest bytes.
void kovolib_md5_finish(md5_state_t* pms, md5_byte_t digest[16]);

#endif // MD5_IMPL_H
