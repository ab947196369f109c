// Scripted requests as kovohost reads them from scenario files: each input
// that is a JSON object runs as one request through a started host without
// extensions. Out-of-range numbers and sizes must be refused, not obeyed.
#include "KovoHost.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <cstddef>
#include <cstdint>

namespace
{
KovoHost* host = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KovoHost::Options options;
    options.extensionManager = false;
    host = new KovoHost(options);
    QString error;
    if (!host->startup(&error))
        qFatal("kovohost start-up failed: %s", qPrintable(error));
    host->takeRecord();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(reinterpret_cast<const char*>(data), int(size)));
    if (document.isObject())
        host->runRequest(document.object());
    host->takeRecord();
    return 0;
}
