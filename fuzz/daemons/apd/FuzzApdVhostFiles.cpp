// The names in the web server's virtual-hosts directory as apd's vhost writer
// reads them before it writes an application's files: the default virtual
// host's file ("kovo-default-vhost-<port>.conf") gives the default port, and
// each "vhost_http_<host>_<port>.conf" a host bound to a port. The input's
// lines are the names of the files there. Whatever they are, the detected
// default port is the one its file names, and each detected host's file is
// one of the directory's.
#include "ApdFuzzInstallation.h"
#include "ApacheVHostConfiguration.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
void fail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "%s: %s\n", what, qPrintable(detail));
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 14)
        return 0;
    static const ApdFuzzInstallation installation;
    const QDir dir(installation.config().getApacheVhostsDir());
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        QFile::remove(dir.path() + QLatin1Char('/') + name);

    QStringList names;
    for (const QByteArray& line : QByteArray(reinterpret_cast<const char*>(data), int(size)).split('\n')) {
        if (line.isEmpty() || line.size() > 200 || line.contains('/') || line.contains('\0') || line == "." || line == ".."
            || names.size() >= 32)
            continue;
        const QString name = QFile::decodeName(line);
        // Joined by hand: QDir takes a name with a leading ":" for a resource path.
        QFile file(dir.path() + QLatin1Char('/') + name);
        if (!names.contains(name) && file.open(QIODevice::WriteOnly))
            names << name;
    }

    ApacheVHostConfiguration writer(QUrl(QStringLiteral("http://shop.example:8080/")));
    writer.setConfig(&installation.config());
    // The number of the first "<before><digits>.conf" in the name; a number
    // too large for a port gives none (0).
    const auto portIn = [](const QString& name, const QString& before) {
        for (int at = name.indexOf(before); at >= 0; at = name.indexOf(before, at + 1)) {
            int end = at + before.size();
            while (end < name.size() && name.at(end) >= QLatin1Char('0') && name.at(end) <= QLatin1Char('9'))
                ++end;
            if (end > at + before.size() && name.midRef(end).startsWith(QLatin1String(".conf")))
                return name.mid(at + before.size(), end - at - before.size()).toInt();
        }
        return -1;
    };
    const QString defaultFile = writer.defaultVhostFile();
    if (!defaultFile.isEmpty()) {
        if (!names.contains(defaultFile))
            fail("the default file is not in the directory", defaultFile);
        if (portIn(defaultFile, QStringLiteral("kovo-default-vhost-")) != writer.defaultPort())
            fail("the default port is not the file's", defaultFile);
        if (!writer.bindPortExists(writer.defaultPort()))
            fail("the default port is not bound", defaultFile);
    }
    for (auto it = writer.vhosts().cbegin(); it != writer.vhosts().cend(); ++it) {
        for (const auto& host : it.value()) {
            const QString name = QFileInfo(host.second).fileName();
            if (host.first != KD_DEFAULT_SERVER && !names.contains(name))
                fail("a detected host's file is not in the directory", host.second);
            if (host.first != KD_DEFAULT_SERVER
                && portIn(name, QStringLiteral("vhost_http_") + host.first + QLatin1Char('_')) != it.key().second)
                fail("a detected host is not its file's", name);
        }
    }
    return 0;
}
