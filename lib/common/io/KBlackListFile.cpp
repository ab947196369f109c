#include "KBlackListFile.h"

#include <QtCore/QFile>

KBlackListFile::KBlackListFile(const QString& filename)
    : _filename(filename)
{
}

KBlackListFile::~KBlackListFile() = default;

bool KBlackListFile::load(QString& error)
{
    error.clear();
    QFile file(_filename);
    if (!file.open(QIODevice::ReadOnly)) {
        error = file.errorString();
        return false;
    }
    const QList<QByteArray> pieces = file.readAll().split('\n');
    for (const QByteArray& piece : pieces) {
        // A NUL byte ends the entry.
        const QString entry = QString::fromUtf8(piece.constData(), int(qstrnlen(piece.constData(), uint(piece.size()))))
                                  .trimmed();
        if (entry.isEmpty() || entry.startsWith(QLatin1Char('#')) || entry.startsWith(QLatin1Char(';')))
            continue;
        _lines.append(entry);
    }
    return true;
}
