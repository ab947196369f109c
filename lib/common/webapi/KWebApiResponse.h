#ifndef KWEBAPIRESPONSE_H
#define KWEBAPIRESPONSE_H

#include <QtXml/QDomDocument>

/// The reply of one web API request: the body parsed as XML, and the HTTP status
/// (0 when no HTTP reply arrived).
class KWebApiResponse : public QDomDocument
{
public:
    /// Parses the body; a body that is not well-formed XML, or is nested
    /// deeper than KXmlNestingCheck allows, leaves the document empty.
    explicit KWebApiResponse(const QByteArray& body = QByteArray());

    /// Text of the first "errorMessage" element in document order; empty when none.
    QString getErrorMessage() const;

    qint32 getStatus() const { return _status; }
    void setStatus(qint32 status) { _status = status; }

private:
    qint32 _status;
};

#endif // KWEBAPIRESPONSE_H
