#ifndef KDTOOLTEXT_H
#define KDTOOLTEXT_H

#include <QtCore/QString>
#include <QtCore/QStringList>

/// Wrapping of the help texts.
namespace KDToolText
{
/// `text` split at its line ends, each line wrapped to `width` minus the
/// indent's length, every piece prefixed with `indent`; empty lines vanish.
QString multiLine(const QString& text, int width, const QString& indent);
/// The pieces of one line, each at most `width` characters, broken at blanks.
QStringList wordWrap(const QString& line, int width);
}

#endif // KDTOOLTEXT_H
