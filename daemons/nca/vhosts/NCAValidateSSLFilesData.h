#ifndef NCAVALIDATESSLFILESDATA_H
#define NCAVALIDATESSLFILESDATA_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

/// The payload of the SSL-file check: certificate, key and optional chain file.
class NCAValidateSSLFilesData
{
public:
    explicit NCAValidateSSLFilesData(const QByteArray& extraData);
    virtual ~NCAValidateSSLFilesData();

    QString sslCertificate;
    QString sslCertificateKey;
    QString sslCertificateChain;
    bool valid;
};

#endif // NCAVALIDATESSLFILESDATA_H
