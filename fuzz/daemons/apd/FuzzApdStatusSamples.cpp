// The samples apd's status reporter reads for the node's statistics: the
// memory file, the CPU line of the stat file (read twice: a sample is the
// change between two readings) and the session entries the PHP workers leave
// in the statistics data directory. The input's NUL-separated parts are the
// memory file, the two stat files and the entry names (one a line). Memory is
// a number, the CPU share lies within 0 to 100, and exactly the session
// entries ("<app id>_<text>", never a statistics file) are counted and removed.
#include "ApdFuzzInstallation.h"
#include "KException.h"
#include "KStatusReporter.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
}

struct Reporter {
    ApdFuzzInstallation installation;
    KStatusReporter reporter;

    Reporter()
    {
        installation.createNodeStatusTable();
        try {
            reporter.setConf(installation.config());
        } catch (const KException& e) {
            std::fprintf(stderr, "status reporter: %s\n", e.what());
            std::abort();
        }
        reporter.setProcFiles(installation.path(QStringLiteral("tmp/meminfo")), installation.path(QStringLiteral("tmp/stat")));
        QDir().mkpath(installation.config().getStatsDataDir());
    }
};

bool isSessionEntry(const QString& name)
{
    if (name.endsWith(QLatin1String(".kstat")) || name.endsWith(QLatin1String(".kurlscp")))
        return false;
    int digits = 0;
    while (digits < name.size() && name.at(digits) >= QLatin1Char('0') && name.at(digits) <= QLatin1Char('9'))
        ++digits;
    const int dot = name.indexOf(QLatin1Char('.'));
    return digits > 0 && digits < name.size() && name.at(digits) == QLatin1Char('_') && (dot < 0 || dot > digits);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    static Reporter state;
    const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(data), int(size)).split('\0');

    write(state.installation.path(QStringLiteral("tmp/meminfo")), parts.value(0));
    const double memory = state.reporter.getMemoryUsage();
    if (!std::isfinite(memory))
        std::abort();

    const QString stat = state.installation.path(QStringLiteral("tmp/stat"));
    for (int i = 1; i <= 2; ++i) {
        write(stat, parts.value(i));
        const double cpu = state.reporter.getCpuUsage();
        if (!(cpu >= 0 && cpu <= 100)) {
            std::fprintf(stderr, "CPU share %f\n", cpu);
            std::abort();
        }
    }

    // Entry names as a directory holds them: no separators, no NUL, not "." or "..".
    const QDir dir(state.installation.config().getStatsDataDir());
    QStringList sessions;
    QStringList others;
    for (const QByteArray& line : parts.value(3).split('\n')) {
        const QString name = QFile::decodeName(line);
        if (line.isEmpty() || line.size() > 200 || line.contains('/') || line == "." || line == ".."
            || sessions.contains(name) || others.contains(name) || sessions.size() + others.size() >= 32)
            continue;
        // Joined by hand: QDir takes a name with a leading ":" for a resource
        // path. A name the file system refuses (too long once encoded) is left out.
        QFile entry(dir.path() + QLatin1Char('/') + name);
        if (!entry.open(QIODevice::WriteOnly))
            continue;
        entry.close();
        (isSessionEntry(name) ? sessions : others) << name;
    }
    const QMap<int, quint64> counts = state.reporter.getSessionsCount();
    quint64 counted = 0;
    for (quint64 count : counts)
        counted += count;
    QStringList left = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    others.sort();
    left.sort();
    if (counted != quint64(sessions.size()) || left != others) {
        std::fprintf(stderr, "counted %llu of %d session entries; left: %s\n", static_cast<unsigned long long>(counted),
                     int(sessions.size()), qPrintable(left.join(QLatin1Char(' '))));
        std::abort();
    }
    for (const QString& name : left)
        QFile::remove(dir.path() + QLatin1Char('/') + name);
    return 0;
}
