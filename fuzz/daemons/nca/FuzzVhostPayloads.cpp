// The payloads of the virtual-host tasks, read from task rows that any writer
// of the task table can fill: reading never throws or crashes, and a valid
// new-host payload reads back from its own written form into the same records.
#include "NCAEditDocrootData.h"
#include "NCAEnableForDeplExtraData.h"
#include "NCANewVHostExtraData.h"
#include "NCAValidateSSLFilesData.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
bool same(const NCAVhost::CreateData& a, const NCAVhost::CreateData& b)
{
    return a.templateText == b.templateText && a.name == b.name && a.sslSupport == b.sslSupport && a.port == b.port &&
           a.vhostId == b.vhostId && a.sslCertificate == b.sslCertificate &&
           a.sslCertificateKey == b.sslCertificateKey && a.sslCertificateChain == b.sslCertificateChain &&
           a.forceCreate == b.forceCreate && a.sslAppName == b.sslAppName && a.isDeployment == b.isDeployment;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const NCANewVHostExtraData payload(bytes);
    if (payload.valid) {
        const NCANewVHostExtraData again(payload.toJSON().toUtf8());
        if (!again.valid || again.records.size() != payload.records.size())
            std::abort();
        for (int i = 0; i < payload.records.size(); ++i)
            if (!same(payload.records.at(i), again.records.at(i)))
                std::abort();
    }
    const NCAEnableForDeplExtraData enable(bytes);
    const NCAEditDocrootData docroot(bytes);
    const NCAValidateSSLFilesData ssl(bytes);
    (void)enable;
    (void)docroot;
    (void)ssl;
    return 0;
}
