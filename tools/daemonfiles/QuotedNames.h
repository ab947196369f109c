#ifndef DAEMONFILES_QUOTEDNAMES_H
#define DAEMONFILES_QUOTEDNAMES_H

#include <QtCore/QByteArray>
#include <QtCore/QList>

namespace DaemonFiles
{
/// The name as bash's ${name@Q} shows it in the C locale, to be read back
/// by a shell: in single quotes ('it'\''s'), or in $'...' with escapes
/// (\n, \t, \E, \ooo, ...) when it holds a byte that is not printable ASCII.
QByteArray bashQuoted(const QByteArray& name);

/// The name as an SQL identifier: in double quotes, each one in it doubled.
QByteArray sqlQuoted(const QByteArray& name);

/// How many moved names the line about them shows; the rest are in a list.
const int NamesShown = 10;

/// The line that names what was moved from `dir` into `aside`, in the
/// order moved: every name when there are up to NamesShown, else their
/// number, the first NamesShown and the list file `list` (in `aside`), or
/// that no list could be written when `list` is empty.
QByteArray movedAsideLine(const QByteArray& dir, const QByteArray& aside, const QList<QByteArray>& names,
                          const QByteArray& list);
} // namespace DaemonFiles

#endif // DAEMONFILES_QUOTEDNAMES_H
