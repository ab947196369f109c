#ifndef NCASYNCEDFILEROWS_H
#define NCASYNCEDFILEROWS_H

#include "KDbConnectionPtr.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

/// The database copy of a synchronised text file: its lines as NCA_FILES
/// rows, one per line in LINE_NUMBER order. The small interface the file
/// tasks need of the record that owns the table.
class NCASyncedFileRows
{
public:
    /// The stored lines of the file, in order.
    static QStringList load(KDbConnectionPtr connection, const QString& name);
    /// Replaces the file's rows with the lines (in the caller's transaction, if any).
    static void store(KDbConnectionPtr connection, const QString& name, const QStringList& lines);

    /// A text as lines: split at every line feed, empty lines kept, each
    /// trimmed of white space at both ends (a carriage return included).
    static QStringList split(const QString& content);
    /// The lines joined with single line feeds.
    static QString join(const QStringList& lines);
};

#endif // NCASYNCEDFILEROWS_H
