#ifndef KSTRING_H
#define KSTRING_H

#include "KPrintable.h"

/// A text with an explicit length in the engine's request memory: binary
/// safe, always followed by one zero byte. Not copyable: the owner frees it.
class KString : public KPrintable
{
public:
    KString() = default;
    /// A copy of `length` bytes of `str` (null gives a null text).
    KString(const char* str, quint32 length);
    ~KString() override;
    KString(const KString&) = delete;
    KString& operator=(const KString&) = delete;

    const char* data() const { return _str; }
    quint32 length() const { return _length; }

    /// The text up to its first zero byte; a null text for a null string.
    QString toString() const override;

private:
    char* _str = nullptr;
    quint32 _length = 0;
};

#endif // KSTRING_H
