#include "KMD5.h"

#include "md5_impl.h"

struct KMD5::Private
{
    md5_state_t _state;
    md5_byte_t _digestString[DigestSize + 1];
};

namespace {

QByteArray toHex(const md5_byte_t* bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    QByteArray hex(KMD5::HashSize, '0');
    for (int i = 0; i < KMD5::DigestSize; ++i) {
        hex[2 * i] = digits[bytes[i] >> 4];
        hex[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return hex;
}

void feed(md5_state_t* state, const QByteArray& data)
{
    kovolib_md5_append(state, reinterpret_cast<const md5_byte_t*>(data.constData()), data.size());
}

} // namespace

void digest(const QByteArray& data, QByteArray& out)
{
    md5_state_t state;
    md5_byte_t bytes[KMD5::DigestSize];
    kovolib_md5_init(&state);
    feed(&state, data);
    kovolib_md5_finish(&state, bytes);
    out = QByteArray(reinterpret_cast<const char*>(bytes), KMD5::DigestSize);
}

KMD5::KMD5()
    : _d(new Private)
{
    kovolib_md5_init(&_d->_state);
    _d->_digestString[DigestSize] = 0;
}

KMD5::~KMD5()
{
    delete _d;
}

void KMD5::appendBlock(const QByteArray& data)
{
    feed(&_d->_state, data);
}

QByteArray KMD5::completedHash()
{
    kovolib_md5_finish(&_d->_state, _d->_digestString);
    return toHex(_d->_digestString);
}

QByteArray KMD5::hash(const QByteArray& data)
{
    KMD5 md5;
    md5.appendBlock(data);
    return md5.completedHash();
}
