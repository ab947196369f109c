#ifndef KCSTRING_H
#define KCSTRING_H

#include <QtCore/QByteArray>

/// A NUL-terminated string that is either borrowed or owned.
class KCString
{
public:
    KCString() = default;
    /// Borrows `str`.
    explicit KCString(const char* str) : _str(const_cast<char*>(str)) {}
    /// Owns a copy (an empty text holds nothing).
    explicit KCString(const QByteArray& str) { assign(str); }
    KCString(const KCString&) = delete;
    KCString& operator=(const KCString&) = delete;
    virtual ~KCString() { clear(); }

    /// Frees an owned string, then borrows `str`.
    void assign(const char* str);
    /// Frees an owned string, then owns a copy of `str`; an empty text leaves the holder empty.
    void assign(const QByteArray& str);
    void clear();
    const char* c_str() const { return _str; }
    bool isEmpty() const { return !_str || !*_str; }

private:
    bool _owned = false;
    char* _str = nullptr;
};

#endif // KCSTRING_H
