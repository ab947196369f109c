// Scenario files as kovohost reads them: the strict reader takes the text
// (floats marked, unknown keys and value types refused) and every request it
// accepts runs through a started host without extensions. Out-of-range
// numbers and sizes must be refused, not obeyed. Requests that ask for a
// signal ("crash" steps) or touch files between requests ("before") are
// left out: both do what they are asked on purpose.
#include "KovoHost.h"
#include "KovoScenarioReader.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
KovoHost* host = nullptr;

bool runsOnPurpose(const QJsonValue& value)
{
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            if (runsOnPurpose(item))
                return true;
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        if (object.contains("crash") || object.contains("before"))
            return true;
        for (const QJsonValue& item : object)
            if (runsOnPurpose(item))
                return true;
    }
    return false;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    KovoHost::Options options;
    options.extensionManager = false;
    host = new KovoHost(options);
    QString error;
    if (!host->startup(&error))
        qFatal("kovohost start-up failed: %s", qPrintable(error));
    host->takeRecord();
    // Shut down before the interned strings' table goes with the statics.
    std::atexit([] { delete host; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QJsonArray requests;
    QString error;
    if (KovoScenarioReader::read(QByteArray(reinterpret_cast<const char*>(data), int(size)), "fuzz", &requests,
                                 &error)) {
        for (const QJsonValue& request : requests)
            if (!runsOnPurpose(request))
                host->runRequest(request.toObject());
    }
    host->takeRecord();
    return 0;
}
