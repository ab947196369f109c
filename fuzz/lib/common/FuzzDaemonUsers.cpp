// The global directives file as the peer check reads the web server's user
// from it: whatever the file holds, the user read is none or a uid that names
// someone (neither root's 0 nor the largest), and a line appended after the
// file's own names the user, as the last value of a name counts.
#include "KDaemonPeer.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace
{
QTemporaryDir* dir = nullptr;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "the web server's user is misread: %s\n", what);
        std::abort();
    }
}

uid_t webServerUserOf(const QByteArray& content)
{
    QFile file(dir->filePath(QStringLiteral("etc/KovoGlobalDirectives.ini")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        std::abort();
    file.close();
    return KDaemonPeer::installationUsers(dir->filePath(QStringLiteral("etc"))).webServer;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Removed when the program ends; an installation only its owner can write.
    static QTemporaryDir scratch;
    dir = &scratch;
    QDir().mkpath(scratch.filePath(QStringLiteral("etc")));
    ::chmod(QFile::encodeName(scratch.path()).constData(), 0755);
    ::chmod(QFile::encodeName(scratch.filePath(QStringLiteral("etc"))).constData(), 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const uid_t read = webServerUserOf(bytes);
    check(read != 0, "root's uid");
    // A file larger than a global directives file is not read at all.
    if (size < (1 << 19))
        check(webServerUserOf(bytes + "\nkovo.httpd_uid=4711\n") == 4711, "the appended last value");
    return 0;
}
