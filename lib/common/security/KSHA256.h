#ifndef KSHA256_H
#define KSHA256_H

#include "KHMacProvider.h"

struct kovo_SHA256_ctx;

/// SHA-256 (FIPS 180-4) as a hash provider: raw and hexadecimal digests and,
/// through the base class, HMAC-SHA256. One instance per thread at a time.
class KSHA256 : public KHMacProvider
{
public:
    KSHA256();
    ~KSHA256() override;
    KSHA256(const KSHA256&) = delete;
    KSHA256& operator=(const KSHA256&) = delete;

    void init() override;
    void appendBlock(const QByteArray& data) override;
    /// 32 raw bytes; the context restarts, ready for a new message.
    QByteArray rowCompletedHash() override;
    /// 64 lower-case hexadecimal characters; the context is left finished and
    /// must be restarted with init before it hashes anything else.
    QByteArray completedHash() override;

    /// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
    static QByteArray hash(const QByteArray& data);

private:
    kovo_SHA256_ctx* d;
};

#endif // KSHA256_H
