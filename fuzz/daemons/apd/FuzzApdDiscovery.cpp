// apd's discovery of applications under a virtual host's document root: the
// vhost as the node agent read it from the web server's configuration (the
// input's first line: "<name> <address> <port> <ssl> <default>") and the
// directory names under its root (the other lines). The candidates are the
// root and each of its directories that is not hidden, at their own paths,
// with a base URL on the vhost's host and port.
#include "KDCommon.h"
#include "KDDetectAppsObject.h"
#include "vhosts/NCAVhost.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace
{
void fail(const char* what, const QString& detail)
{
    std::fprintf(stderr, "%s: %s\n", what, qPrintable(detail));
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    KD_LOG = KDebug::DEVNULL;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 14)
        return 0;
    static QTemporaryDir work;
    static const KDDetectAppsObject detector;
    const QString root = work.filePath(QStringLiteral("www"));
    QDir(root).removeRecursively();
    QDir().mkpath(root);

    QList<QByteArray> lines = QByteArray(reinterpret_cast<const char*>(data), int(size)).split('\n');
    const QList<QByteArray> fields = lines.takeFirst().split(' ');
    QSharedPointer<NCAVhost> vhost(new NCAVhost(KDebug::DEVNULL, NCAVhost::VHOST_TYPE_CONFIG_FILE));
    vhost->NAME = QString::fromUtf8(fields.value(0));
    vhost->DOCUMENT_ROOT = root;
    vhost->IS_SSL = fields.value(3) == "1";
    vhost->IS_DEFAULT = fields.value(4) == "1";
    if (fields.size() > 1) {
        NCAVhost::Binding binding;
        binding.ADDRESS = QString::fromUtf8(fields.value(1));
        binding.PORT = fields.value(2).toInt();
        vhost->bindings << binding;
    }

    QStringList visible;
    for (const QByteArray& line : lines) {
        if (line.isEmpty() || line.size() > 200 || line.contains('/') || line.contains('\0') || visible.size() >= 32)
            continue;
        const QString name = QFile::decodeName(line);
        // Made by path, never through QDir: a name with a leading ":" is a resource path to Qt.
        if (::mkdir(QFile::encodeName(root + QLatin1Char('/') + name).constData(), 0755) == 0
            && !name.startsWith(QLatin1Char('.')))
            visible << name;
    }

    const QList<KDDepFakeApp> candidates = detector.doGetAppsCandidatesFromVhost(vhost);
    if (candidates.isEmpty() || candidates.first().path != QFileInfo(root).absoluteFilePath())
        fail("the document root is no candidate", root);
    QStringList found;
    for (const KDDepFakeApp& candidate : candidates) {
        if (candidate.vhost != vhost)
            fail("a candidate of another vhost", candidate.baseUrl);
        const QString address = vhost->bindings.isEmpty() ? QString() : vhost->bindings.first().ADDRESS;
        if (candidate.host != address && candidate.host != vhost->NAME && candidate.host != KD_DEFAULT_SERVER)
            fail("a candidate on another host", candidate.host);
        const QString prefix = QStringLiteral("%1://%2:").arg(vhost->IS_SSL ? QStringLiteral("https") : QStringLiteral("http"),
                                                               candidate.host);
        if (!candidate.baseUrl.startsWith(prefix) || !candidate.baseUrl.endsWith(QLatin1Char('/') + candidate.name))
            fail("a base URL off its host or name", candidate.baseUrl);
        if (&candidate == &candidates.first())
            continue;
        const QFileInfo info(candidate.path);
        if (!info.isDir() || info.absolutePath() != QFileInfo(root).absoluteFilePath())
            fail("a candidate outside the document root", candidate.path);
        found << info.fileName();
    }
    found.sort();
    visible.sort();
    if (found != visible)
        fail("the candidates are not the visible directories", found.join(QLatin1Char(' ')));
    return 0;
}
