// Scenario files as kovohost reads them: the strict reader takes the text
// (floats marked, unknown keys and value types refused) and every request it
// accepts runs through a started host without extensions. Out-of-range
// numbers and sizes must be refused, not obeyed. Requests that ask for a
// signal ("crash" steps) or touch files between requests ("before") are
// left out: both do what they are asked on purpose; so are requests that
// read files from disk (includes without a script), write or change files,
// open sockets or connect to databases through the stand-ins. The same text
// also goes through the reader of step files.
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

// Stand-ins that reach the file system, the network or a database.
bool reachesOutside(const QJsonObject& step)
{
    static const char* const functions[] = {"touch", "chmod", "chown", "chgrp", "copy", "fopen", "fsockopen",
                                            "stream_socket_client", "file_put_contents", "file_get_contents",
                                            "mysql_connect", "mysqli_connect", "mysqli_real_connect", "glob",
                                            "session_start", "session_regenerate_id", "session_destroy"};
    static const char* const classes[] = {"pdo", "sqlite3", "mysqli", "mysqli_stmt"};
    if (step.contains("include") && !step.contains("script") && !step.contains("missing"))
        return true;
    // The session module's files handler writes under session.save_path.
    if (step.contains("session_start"))
        return true;
    QString name = step.value("call").toString().toLower();
    QString cls = step.value(step.contains("new") ? "new" : "class").toString().toLower();
    if (name.contains("::")) {
        cls = name.section("::", 0, 0);
        name = name.section("::", 1);
    }
    for (const char* c : classes)
        if (cls == QLatin1String(c) || cls == "\\" + QLatin1String(c))
            return true;
    for (const char* f : functions)
        if (name == QLatin1String(f) || name == "\\" + QLatin1String(f))
            return true;
    return false;
}

bool runsOnPurpose(const QJsonValue& value)
{
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            if (runsOnPurpose(item))
                return true;
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        if (object.contains("crash") || object.contains("before") || reachesOutside(object))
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
    QJsonArray steps;
    KovoScenarioReader::readSteps(QByteArray(reinterpret_cast<const char*>(data), int(size)), "fuzz", &steps, &error);
    return 0;
}
