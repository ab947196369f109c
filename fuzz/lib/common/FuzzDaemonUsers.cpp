// The daemon users declaration as the daemons read it: whatever the file
// holds, it is valid only when it is printable ASCII lines of the one shape,
// an invalid one declares no one and says why in one line naming the file and
// a line of it (a carriage return named only when the line's first byte out
// of the grammar is a CR that ends it), and a valid one stays valid with a
// comment appended and declares an undeclared program once a line for it is
// appended.
#include "KDaemonUsers.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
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
        std::fprintf(stderr, "the declaration is misread: %s\n", what);
        std::abort();
    }
}

KDaemonUsers::Declaration declarationOf(const QByteArray& content)
{
    QFile file(dir->filePath(QStringLiteral("etc/kovo_daemon_users.conf")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        std::abort();
    file.close();
    return KDaemonUsers::read(dir->filePath(QStringLiteral("etc")));
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Removed when the program ends.
    static QTemporaryDir scratch;
    dir = &scratch;
    QDir().mkpath(scratch.filePath(QStringLiteral("etc")));
    ::umask(022);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const KDaemonUsers::Declaration read = declarationOf(bytes);
    bool printable = true;
    for (const char c : bytes)
        printable = printable && ((c >= 0x20 && c <= 0x7e) || c == '\n');
    if (!printable || size > 65536)
        check(!read.isValid(), "a byte or a size the grammar does not allow");
    if (!read.isValid()) {
        check(read.problem.startsWith(read.file + QStringLiteral(": ")) && !read.problem.contains(QLatin1Char('\n')),
              "one line naming the file");
        for (int i = 0; i < KDaemonPeer::ProgramCount; ++i)
            check(read.declared[i].uid == uid_t(-1), "a user of an invalid file");
        const QString reason = read.problem.mid(read.file.size() + 2);
        const bool carriageReturn = reason.contains(QStringLiteral(": a carriage return"));
        if (carriageReturn || reason.contains(QStringLiteral(": a byte that is not printable ASCII"))) {
            const int number = reason.section(QLatin1Char(':'), 0, 0).mid(5).toInt();
            const QList<QByteArray> lines = bytes.split('\n');
            check(number >= 1 && number <= lines.size(), "the line named");
            const QByteArray& line = lines.at(number - 1);
            int first = 0;
            while (first < line.size() && line.at(first) >= 0x20 && line.at(first) <= 0x7e)
                ++first;
            check(first < line.size(), "a line without the byte named");
            check(carriageReturn == (line.at(first) == '\r' && first == line.size() - 1),
                  "a carriage return named for another byte, or not named");
        }
        return 0;
    }
    if (size > 60000)
        return 0;
    const QByteArray ended = bytes.isEmpty() || bytes.endsWith('\n') ? bytes : bytes + '\n';
    check(declarationOf(ended + "# a comment\n").isValid(), "a comment appended");
    for (int i = 0; i < KDaemonPeer::ProgramCount; ++i) {
        const auto program = KDaemonPeer::Program(i);
        const KDaemonUsers::Declaration more =
            declarationOf(ended + KDaemonPeer::programName(program) + QByteArray("=root\n"));
        check(more.isValid() == (read.declared[i].uid == uid_t(-1)), "a program appended");
        if (more.isValid())
            check(more.declared[i].uid == 0 && more.user(program).name == QStringLiteral("root"), "root appended");
    }
    return 0;
}
