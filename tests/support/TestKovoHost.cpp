/*
 * Writes a JSON scenario into a temporary directory, runs the host program on it as a child
 * process and parses the JSON file the child leaves there. The run functions differ in how they
 * build the scenario and choose the program, environment and user; they all end in runScenario,
 * which owns the files and the process. The Result methods then pick parts out of the parsed
 * output. They give empty values for what is absent, so an empty record alone does not tell a
 * failed run from a quiet one.
 */
#include "TestKovoHost.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <unistd.h>

QString TestKovoHost::program()
{
    // The variable wins over the compiled-in default, and an empty value counts as unset. With
    // KOVO_BINARY_DIR=/b the result is /b/engine/kovohost.
    QByteArray dir = qgetenv("KOVO_BINARY_DIR");
    if (!dir.isEmpty()) {
        return QString::fromLocal8Bit(dir) + QStringLiteral("/engine/kovohost");
    }
    return QStringLiteral(KOVO_HOST_PROGRAM_DEFAULT);
}

TestKovoHost::Result TestKovoHost::run(const QJsonObject& request, const QStringList& options)
{
    return run(QJsonArray{request}, options);
}

TestKovoHost::Result TestKovoHost::run(const QJsonArray& requests, const QStringList& options)
{
    // QJsonDocument writes numbers in its own form, so 100.0 leaves here as 100. runText passes
    // its bytes through unchanged for tests where that matters.
    return runText(QJsonDocument(QJsonObject{{"requests", requests}}).toJson(), options);
}

TestKovoHost::Result TestKovoHost::runText(const QByteArray& scenario, const QStringList& options)
{
    return runProgram(program(), scenario, options, QStringList());
}

TestKovoHost::Result TestKovoHost::runProgram(const QString& program, const QJsonArray& requests,
                                              const QStringList& options, const QStringList& environment)
{
    return runProgram(program, QJsonDocument(QJsonObject{{"requests", requests}}).toJson(), options, environment);
}

TestKovoHost::Result TestKovoHost::runProgram(const QString& program, const QByteArray& scenario,
                                              const QStringList& options, const QStringList& environment)
{
    return runScenario(program, scenario, options, environment, nullptr);
}

TestKovoHost::Result TestKovoHost::runProgramAs(const Identity& identity, const QString& program,
                                                const QJsonArray& requests, const QStringList& options,
                                                const QStringList& environment)
{
    return runScenario(program, QJsonDocument(QJsonObject{{"requests", requests}}).toJson(), options, environment,
                       &identity);
}

TestKovoHost::Result TestKovoHost::runScenario(const QString& program, const QByteArray& scenario,
                                               const QStringList& options, const QStringList& environment,
                                               const Identity* identity)
{
    Result r;
    // Removes the directory with both files on every return path, so the output has to be read
    // into the result before this function ends.
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("scenario.json"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) {
        r.stderrText = "cannot write the scenario file";
        return r;
    }
    f.write(scenario);
    // Closing flushes the buffered bytes; the child opens the file by path and could otherwise
    // read a short scenario.
    f.close();
    // The output goes to a file: extensions may print to standard output.
    QString outPath = dir.filePath(QStringLiteral("output.json"));
    QProcess p;
    // setProcessEnvironment replaces the child's whole environment, so the entries are laid over a
    // copy of the test's own. An entry for a name already set overrides it, and only the first '='
    // splits: "A=b=c" sets A to "b=c".
    if (!environment.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString& entry : environment) {
            const int equals = entry.indexOf(QLatin1Char('='));
            env.insert(entry.left(equals), entry.mid(equals + 1));
        }
        p.setProcessEnvironment(env);
    }
    const QStringList arguments = QStringList(options) << "-o" << outPath << path;
    // QTemporaryDir creates a directory only its owner can enter, so the directory changes hands
    // as well as the scenario: the host must reach one file in it and create the other.
    if (identity) {
        // The host reads its scenario and writes its output as that user.
        const bool owned = ::chown(QFile::encodeName(dir.path()).constData(), uid_t(identity->uid), gid_t(identity->gid)) == 0
                           && ::chown(QFile::encodeName(path).constData(), uid_t(identity->uid), gid_t(identity->gid)) == 0;
        if (!owned) {
            r.stderrText = "cannot hand the scenario to the host's user";
            return r;
        }
        // setpriv replaces itself with the program, so the exit code and a kill below concern the
        // host itself. The "--" ends setpriv's own options; what follows, "-o" included, goes to
        // the host.
        p.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=%1").arg(identity->uid),
                                                       QStringLiteral("--regid=%1").arg(identity->gid),
                                                       QStringLiteral("--clear-groups"), QStringLiteral("--"), program}
                                               + arguments);
    } else {
        p.start(program, arguments);
    }
    // A host that hangs is killed after 60 seconds. The second wait collects the killed process,
    // so that exitStatus reports a crash and exitCode becomes -1.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.stderrText = p.readAllStandardError();
    QFile out(outPath);
    // A missing file or invalid JSON leaves the output an empty object.
    if (out.open(QIODevice::ReadOnly)) {
        r.output = QJsonDocument::fromJson(out.readAll()).object();
    }
    // Both read r.output, so they must follow the parsing.
    r.record = r.requestRecord(0);
    r.response = r.requestResponse(0);
    return r;
}

QJsonArray TestKovoHost::Result::all(const char *part) const
{
    return output.value(QString::fromLatin1(part)).toArray();
}

QJsonArray TestKovoHost::Result::requestRecord(int request) const
{
    // An index out of range or a missing key yields an undefined value, which each further step
    // turns into an empty one; no check is needed on the way.
    return output.value("requests").toArray().at(request).toObject().value("record").toArray();
}

QJsonObject TestKovoHost::Result::requestResponse(int request) const
{
    return output.value("requests").toArray().at(request).toObject().value("response").toObject();
}

QStringList TestKovoHost::Result::notes(int request) const
{
    QStringList out;
    for (const QJsonValue& e : requestRecord(request)) {
        if (e.toObject().value("ev") == "note") {
            out << e.toObject().value("text").toString();
        }
    }
    return out;
}

QJsonArray TestKovoHost::Result::events(const QString& ev, int request) const
{
    QJsonArray out;
    for (const QJsonValue& e : requestRecord(request)) {
        if (e.toObject().value("ev") == ev) {
            out.append(e);
        }
    }
    return out;
}

QJsonArray TestKovoHost::Result::returnsOf(const QString& function, int request) const
{
    QJsonArray out;
    for (const QJsonValue& e : requestRecord(request)) {
        QJsonObject o = e.toObject();
        if (o.value("ev") == "return" && o.value("function") == function) {
            // A return entry without a value is stored as null, not skipped, so positions still
            // match the calls: results 1, none, 3 give [1, null, 3].
            out.append(o.contains("value") ? o.value("value") : QJsonValue());
        }
    }
    return out;
}

QJsonArray TestKovoHost::Result::disabledReasons() const
{
    QJsonArray out;
    for (const QJsonValue& e : all("startup"))
        if (e.toObject().value("ev") == "extension_disabled")
            out.append(e.toObject().value("reason"));
    return out;
}
