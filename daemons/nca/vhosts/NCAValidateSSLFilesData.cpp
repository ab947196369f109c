/*
 * Reads the first element of a JSON array into the certificate, key and chain paths and sets the
 * valid flag only when nothing was thrown.
 */
#include "NCAValidateSSLFilesData.h"

#include "KException.h"
#include "KJSONElement.h"
#include "KJSONRoot.h"
#include "NCALog.h"

NCAValidateSSLFilesData::NCAValidateSSLFilesData(const QByteArray& extraData) : valid(false)
{
    try {
        const KJSONRoot root(extraData);
        const KJSONElement item = root.toElement().arrayItem(0);
        sslCertificate = item.namedObject(QStringLiteral("ssl_certificate")).toString();
        sslCertificateKey = item.namedObject(QStringLiteral("ssl_certificate_key")).toString();
        // The chain may be absent, so its key is tested before it is read.
        if (item.hasObject(QStringLiteral("ssl_certificate_chain")))
            sslCertificateChain = item.namedObject(QStringLiteral("ssl_certificate_chain")).toString();
        valid = true;
    } catch (KException& e) {
        // Fields read before the fault keep their values, so callers must look at the valid flag
        // first.
        KLOG(NCA_LOG, KDebug::KERROR) << e.what();
    }
}

NCAValidateSSLFilesData::~NCAValidateSSLFilesData() = default;
