// The names a package download takes from outside: the URL of its row or of
// a redirect target (the first line), and a server's Content-Disposition
// header (the rest). Whatever they hold, the target file stays inside its
// per-host directory below the downloads directory.
#include "KDCommon.h"
#include "KRequestEventLoop.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
const QString Base = QStringLiteral("/nonexistent-downloads");

void check(const QString& path, const char* what)
{
    if (!QDir::cleanPath(path).startsWith(Base + QLatin1Char('/'))) {
        std::fprintf(stderr, "%s left the downloads directory: %s\n", what, qPrintable(path));
        std::abort();
    }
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
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    const int newline = text.indexOf(QLatin1Char('\n'));
    const QString url = newline < 0 ? text : text.left(newline);
    const QString header = newline < 0 ? QString() : text.mid(newline + 1);

    KRequestEventLoop loop(Base, false);
    const QString path = loop.filenameFromUrl(url);
    // A URL that names no file gives no target, which nothing can then be
    // written to; any other target lies below the base.
    if (path.isEmpty())
        return 0;
    check(path, "URL");
    loop.setTargetFile(path);
    const QString name = KRequestEventLoop::fileNameFromContentDisposition(header);
    if (!name.isEmpty())
        loop.doUpdateNewFilename(name);
    check(loop.getResult().path.isEmpty() ? path : loop.getResult().path, "Content-Disposition");
    return 0;
}
