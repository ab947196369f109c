#ifndef KDTOOLLINT_H
#define KDTOOLLINT_H

#include <QtCore/QString>
#include <QtCore/QStringList>

/// The PHP syntax check of a package's hook scripts: the interpreter runs
/// with "-l" on each script, without a shell, the path one argument.
class KDToolLint
{
public:
    /// Returned when the interpreter could not be started or did not finish.
    static constexpr int FAILED = -1;

    explicit KDToolLint(const QString& dir, const QString& phpExe = QStringLiteral("php"));

    /// 0 when every existing script passed, else the first failing result;
    /// missing scripts are skipped.
    int lint(const QStringList& names);
    /// 0 when the file passed; else non-zero, and errorText() says why.
    int lint(const QString& path);

    const QString& errorText() const { return _errorText; }
    /// How long the interpreter may take to start and to finish, each.
    void setTimeout(int milliseconds) { _timeoutMs = milliseconds; }

private:
    QString _dir;
    QString _errorText;
    QString _phpExe;
    int _timeoutMs = 30000;
};

#endif // KDTOOLLINT_H
