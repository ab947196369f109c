#ifndef KDBREFCOUNT_H
#define KDBREFCOUNT_H

/// The number of handles on one connection. Plain int: a connection and its
/// handles stay in the thread of their pool.
class KDbRefCount
{
public:
    void IncRef() { ++m_refCount; }
    void DecRef() { --m_refCount; }
    int GetRefCount() const { return m_refCount; }

private:
    int m_refCount = 0;
};

#endif // KDBREFCOUNT_H
