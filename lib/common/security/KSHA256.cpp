#include "KSHA256.h"

#include "sha256_impl.h"

KSHA256::KSHA256() : KHMacProvider(64), d(new kovo_SHA256_ctx)
{
    SHA256_init(d);
}

KSHA256::~KSHA256()
{
    delete d;
}

void KSHA256::init()
{
    SHA256_init(d);
}

void KSHA256::appendBlock(const QByteArray& data)
{
    SHA256_update(d, data.constData(), uint32_t(data.size()));
}

QByteArray KSHA256::rowCompletedHash()
{
    SHA256_final(d);
    QByteArray digest(32, '\0');
    SHA256_digest(d, reinterpret_cast<uint8_t*>(digest.data()));
    SHA256_init(d);
    return digest;
}

QByteArray KSHA256::completedHash()
{
    SHA256_final(d);
    static const char hexDigits[] = "0123456789abcdef";
    QByteArray text(64, '0');
    for (int i = 0; i < 8; ++i) {
        const uint32_t word = d->state[i];
        for (int j = 0; j < 8; ++j)
            text[8 * i + j] = hexDigits[(word >> (28 - 4 * j)) & 0xf];
    }
    return text;
}

QByteArray KSHA256::hash(const QByteArray& data)
{
    KSHA256 provider;
    return provider.hashMessage(data);
}
