#ifndef NCAEDITDOCROOTDATA_H
#define NCAEDITDOCROOTDATA_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The payload of the document-root change: the host's id, the new document
/// root and its resolved target.
class NCAEditDocrootData
{
public:
    explicit NCAEditDocrootData(const QByteArray& extraData);
    virtual ~NCAEditDocrootData();

    int vhostId;
    QString docroot;
    QString realDocroot;
};

#endif // NCAEDITDOCROOTDATA_H
