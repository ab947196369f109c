#ifndef NCAAUDITITEM_H
#define NCAAUDITITEM_H

#include "KDbConnectionPtr.h"
#include "KDebug.h"

#include <QtCore/QString>

/// One NCA_AUDIT row: an administrative action the daemon records itself
/// (the GUI writes the rows of the actions users ask for). Callers fill the
/// fields, may ask whether the occurrence is already recorded, and save it.
class NCAAuditItem
{
public:
    explicit NCAAuditItem(KDebug::StreamId stream);
    virtual ~NCAAuditItem();

    /// Inserts the row and takes the id the database gave it; joins the
    /// caller's transaction. Throws KException.
    void save(KDbConnectionPtr connection);
    /// True when a row with this audit key and creation time exists. Throws KException.
    bool exists(KDbConnectionPtr connection);

    qint32 _auditId;
    QString _userName;
    qint32 _requestInterface;
    QString _remoteAddress;
    qint32 _auditType;
    QString _baseUrl;
    qint32 _creationTime;
    QString _extraData;
    QString _auditKey;

private:
    KDebug::StreamId _stream;
};

#endif // NCAAUDITITEM_H
