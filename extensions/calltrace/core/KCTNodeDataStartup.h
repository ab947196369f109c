#ifndef KCTNODEDATASTARTUP_H
#define KCTNODEDATASTARTUP_H

#include "KCTNodeData.h"

#include <QtCore/QByteArray>

/// Request start: the request text, URL and host, copied from the dump (the
/// only texts of the tree that are copies). A null byte string means none.
class KCTNodeDataStartup : public KCTNodeData
{
public:
    void toString(qint64 id, const QSqlDatabase& db, QTextStream& out) const override;
    void toSqlite(const QSqlDatabase& db) const override;
    QString getTextPreview() const override;

    void setUrl(const char* value) { _url = copy(value); }
    const char* getUrl() const { return get(_url); }
    void setHost(const char* value) { _host = copy(value); }
    const char* getHost() const { return get(_host); }
    void setFile(const char* value) { _file = copy(value); }
    const char* getFile() const { return get(_file); }
    void setRequest(const char* value) { _request = copy(value); }
    const char* getRequest() const { return get(_request); }

    QByteArray _url;
    QByteArray _host;
    QByteArray _file;
    QByteArray _request;

private:
    static QByteArray copy(const char* value) { return value ? QByteArray(value) : QByteArray(); }
    static const char* get(const QByteArray& value) { return value.isNull() ? nullptr : value.constData(); }
};

#endif // KCTNODEDATASTARTUP_H
