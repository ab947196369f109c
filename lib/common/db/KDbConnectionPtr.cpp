/*
 * Counts handles inside the connection itself, so copies made from one another or from the same
 * raw pointer agree on a single count. Attach raises it, DeleteRefCount lowers it and disposes of
 * the connection at zero.
 */
#include "KDbConnectionPtr.h"

#include "KDb.h"
#include "KDbConnection.h"

KDbConnectionPtr::KDbConnectionPtr() : m_conn(nullptr), _removeFromQDatabase(false)
{
}

KDbConnectionPtr::KDbConnectionPtr(KDbConnection* ptr, bool removeFromQDatabase)
    : m_conn(nullptr), _removeFromQDatabase(removeFromQDatabase)
{
    Attach(ptr);
}

KDbConnectionPtr::KDbConnectionPtr(const KDbConnectionPtr& other)
    : m_conn(nullptr), _removeFromQDatabase(other._removeFromQDatabase)
{
    Attach(other.m_conn);
}

KDbConnectionPtr& KDbConnectionPtr::operator=(const KDbConnectionPtr& rhs)
{
    // Assigning a handle to the same connection changes nothing, not even the removal flag.
    if (rhs.m_conn != m_conn) {
        KDbConnection* incoming = rhs.m_conn;
        const bool flag = rhs._removeFromQDatabase;
        DeleteRefCount();
        Attach(incoming);
        _removeFromQDatabase = flag;
    }
    return *this;
}

KDbConnectionPtr::~KDbConnectionPtr()
{
    DeleteRefCount();
}

void KDbConnectionPtr::Attach(KDbConnection* conn)
{
    m_conn = conn;
    if (m_conn)
        m_conn->getRefCount().IncRef();
}

void KDbConnectionPtr::DeleteRefCount()
{
    if (!m_conn)
        return;
    KDbConnection* conn = m_conn;
    // Cleared first, so a repeated call finds null and cannot lower the count twice.
    m_conn = nullptr;
    conn->getRefCount().DecRef();
    if (conn->getRefCount().GetRefCount() > 0)
        return;
    if (KDb* pool = conn->getKdb()) {
        pool->releaseConnection(conn);
    } else if (_removeFromQDatabase) {
        // The name is copied before the delete, and removal comes after it, because QtSql expects
        // no QSqlDatabase copy in use by then.
        const QString name = conn->getDatabase().connectionName();
        delete conn;
        QSqlDatabase::removeDatabase(name);
    } else {
        delete conn;
    }
}
