#ifndef TESTINSTALLATION_H
#define TESTINSTALLATION_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

/// A fresh installation tree in a temporary directory, laid out exactly as the
/// install step lays it out (etc/, etc/conf.d, var/db, var/log, tmp, share/,
/// bin/, lib/ and the configuration files), with the built bin/daemonfiles
/// that the control scripts call at every start (the daemons themselves are
/// each test's to lay there). Removed when the object goes.
class TestInstallation
{
public:
    TestInstallation();
    /// Removes the semaphores keyed in the installation's tmp/ with the tree:
    /// a set whose key file is gone would outlive the test.
    ~TestInstallation();
    TestInstallation(const TestInstallation&) = delete;
    TestInstallation& operator=(const TestInstallation&) = delete;

    bool isValid() const { return _valid; }
    QString root() const;
    /// Absolute path of a file or directory relative to the root.
    QString path(const QString& relative) const;
    /// Writes (replaces) a file relative to the root, creating its directory.
    void writeFile(const QString& relative, const QByteArray& content) const;
    QByteArray readFile(const QString& relative) const;
    /// Sets a line of etc/KovoGlobalDirectives.ini (appended when missing);
    /// a null value comments the line out.
    void setGlobalDirective(const QByteArray& name, const QByteArray& value) const;
    /// Runs one of the install step's scripts (cmake/<script>) on this tree,
    /// as an install over it would; false with `error` set when it failed.
    /// `messages` gets what the script wrote on its standard error (its
    /// warnings) either way.
    bool runInstallScript(const QString& script, QString* error = nullptr, QString* messages = nullptr) const;

    /// The checkout the tests were built from.
    static QString sourceDir();
    /// The built bin/daemonfiles ($KOVO_DAEMONFILES when set).
    static QString daemonFilesProgram();
    /// The lines of the README's first shell block that holds `marker`, as an
    /// operator types them: blank lines left out, `install` for <install>.
    static QStringList readmeLines(const QString& marker, const QString& install);

private:
    QTemporaryDir _dir;
    bool _valid = false;
};

#endif // TESTINSTALLATION_H
