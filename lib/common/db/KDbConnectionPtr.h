#ifndef KDBCONNECTIONPTR_H
#define KDBCONNECTIONPTR_H

class KDbConnection;

/// The reference-counted handle through which code holds a connection. When
/// the last handle goes, a pooled connection returns to its pool, a
/// temporary one is deleted, and a free-standing one is deleted (and its
/// QtSql name removed when the handle was made with that flag).
class KDbConnectionPtr
{
public:
    KDbConnectionPtr();
    KDbConnectionPtr(KDbConnection* ptr, bool removeFromQDatabase);
    KDbConnectionPtr(const KDbConnectionPtr& other);
    KDbConnectionPtr& operator=(const KDbConnectionPtr& rhs);
    virtual ~KDbConnectionPtr();

    KDbConnection* Get() const { return m_conn; }
    KDbConnection* operator->() const { return m_conn; }
    bool operator!() const { return m_conn == nullptr; }
    explicit operator bool() const { return m_conn != nullptr; }

private:
    void Attach(KDbConnection* conn);
    void DeleteRefCount();

    KDbConnection* m_conn;
    bool _removeFromQDatabase;
};

#endif // KDBCONNECTIONPTR_H
