#ifndef HOSTSCRIPT_H
#define HOSTSCRIPT_H

// Steps of the request host's scripts and failure texts of its runs, shared by
// the tests that drive an extension through TestKovoHost.

#include "TestKovoHost.h"

#include <QtCore/QJsonDocument>

namespace HostScript
{
/// A call of `name`; the host records what it returns.
inline QJsonObject call(const char *name, const QJsonArray& args = QJsonArray())
{
    return QJsonObject{{"call", name}, {"args", args}, {"use_result", true}};
}

/// The host's output as compact JSON, cut at `outputChars`, and the end of its
/// error stream: what a failed expectation shows.
inline QString dump(const TestKovoHost::Result& r, int outputChars = 8000)
{
    return QString::fromUtf8(QJsonDocument(r.output).toJson(QJsonDocument::Compact)).left(outputChars)
        + QString::fromUtf8(r.stderrText.right(3000));
}
} // namespace HostScript

#endif // HOSTSCRIPT_H
