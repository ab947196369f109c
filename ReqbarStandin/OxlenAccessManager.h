#ifndef OXLENACCESSMANAGER_H
#define OXLENACCESSMANAGER_H

#include "KDebug.h"
#include "OxlenAccessToken.h"

#include <QtCore/QList>

class QSqlDatabase;

/// The toolbar's access tokens as stored in its database.
class OxlenAccessManager
{
public:
    /// Every token of the table "reqbar_access_tokens", in id order. Throws
    /// KException when the table cannot be read.
    static QList<OxlenAccessToken> load(QSqlDatabase db, KDebug::StreamId log);
};

#endif // OXLENACCESSMANAGER_H
