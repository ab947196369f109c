#ifndef TESTKOVOHOST_H
#define TESTKOVOHOST_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

/// Runs the request host program (kovohost) on scripted requests, the way
/// tests drive engine extensions, and reads its JSON output.
class TestKovoHost
{
public:
    struct Result {
        int exitCode = -1;
        QByteArray stderrText;
        QJsonObject output;   // {"startup", "requests", "shutdown"}
        QJsonArray record;    // of the first request
        QJsonObject response; // of the first request

        /// "startup" or "shutdown" records.
        QJsonArray all(const char *part) const;
        QJsonArray requestRecord(int request) const;
        QJsonObject requestResponse(int request) const;
        /// Texts of the notes extensions wrote (kovo_host_note), of one request.
        QStringList notes(int request = 0) const;
        /// Entries of one kind, of one request.
        QJsonArray events(const QString& ev, int request = 0) const;
        /// The results of the recorded internal calls of a function, in order.
        QJsonArray returnsOf(const QString& function, int request = 0) const;
        /// The reasons extensions gave the extension manager at start-up.
        QJsonArray disabledReasons() const;
    };

    /// The host program of this build.
    static QString program();
    /// Runs the requests in one process with the given host options.
    static Result run(const QJsonArray& requests, const QStringList& options);
    static Result run(const QJsonObject& request, const QStringList& options);
    /// Runs a scenario written as text (floats like 100.0 keep their form).
    static Result runText(const QByteArray& scenario, const QStringList& options);
    /// Runs the requests with another host program (an installed one, say),
    /// with `environment` ("NAME=value" entries) added to the test's own.
    static Result runProgram(const QString& program, const QJsonArray& requests, const QStringList& options,
                             const QStringList& environment);
    static Result runProgram(const QString& program, const QByteArray& scenario, const QStringList& options,
                             const QStringList& environment);

    /// A user and group for the host process, as a web server's workers
    /// run: switched to through setpriv (the test must run as root).
    struct Identity {
        unsigned int uid;
        unsigned int gid;
    };
    /// runProgram as `identity`; its scenario and output files are its own.
    static Result runProgramAs(const Identity& identity, const QString& program, const QJsonArray& requests,
                               const QStringList& options, const QStringList& environment);

private:
    static Result runScenario(const QString& program, const QByteArray& scenario, const QStringList& options,
                              const QStringList& environment, const Identity* identity);
};

#endif // TESTKOVOHOST_H
