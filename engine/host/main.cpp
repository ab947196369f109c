// kovohost: loads engine extensions and modules, runs scripted requests
// through them and prints each response with a record of what ran.

#include "KovoHost.h"
#include "KovoScenarioReader.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>

#include <errno.h>
#include <stdio.h>
#include <string.h>

namespace {

void usage(FILE *out)
{
    fprintf(out,
            "Usage: kovohost [options] scenario.json...\n"
            "  -c FILE                 php.ini to read\n"
            "  -d NAME=VALUE           ini setting (repeatable)\n"
            "  -z FILE                 load an engine extension (repeatable)\n"
            "  -m FILE                 load a module through get_module (repeatable)\n"
            "  --sapi NAME             SAPI name (default: cli)\n"
            "  --no-sapi-getenv        a SAPI without an environment lookup (getenv)\n"
            "  --no-session-module     start without the session module (no session functions)\n"
            "  --engine-version X.Y    engine version to report: 7.1 (default) or 7.2\n"
            "  --no-extension-manager  do not load the extension-manager stand-in\n"
            "  --calltrace-standin     load the code-tracer stand-in\n"
            "  --debugger-standin      load the debugger stand-in (a request's debug_session sets its slot)\n"
            "  --no-call-record        leave function calls out of the record\n"
            "  --key-order             record the key order of returned arrays\n"
            "  --info                  add the modules' information page to the output\n"
            "  --fork                  run requests in worker processes forked after start-up\n"
            "                          (a request's \"worker\" picks one; 1 by default)\n"
            "  --raw                   print only the HTTP responses\n"
            "  --discard-output        keep no response body, only its size (\"body_bytes\")\n"
            "  -o FILE                 write the output to FILE (extensions may print to standard output)\n"
            "A scenario file holds one request object or {\"requests\": [...]}; \"-\" reads standard input.\n"
            "The scenario format is described in engine/host/SCENARIOS.md; a scenario that does not\n"
            "follow it (unknown key, step kind or value type) ends the run with exit code 2.\n"
            "A php.ini (-c) loads modules with \"extension=/path/module.so\" and engine extensions\n"
            "with \"kovo_extension=/path/extension.so\"; both load after -m and -z ones.\n"
            "The SAPI is \"cli\" unless --sapi names another.\n");
}

bool readScenario(const QString& path, QJsonArray *requests, QString *error)
{
    QFile f;
    bool ok = path == "-" ? f.open(stdin, QIODevice::ReadOnly) : (f.setFileName(path), f.open(QIODevice::ReadOnly));
    if (!ok) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, f.errorString());
        return false;
    }
    return KovoScenarioReader::read(f.readAll(), path, requests, error);
}

} // namespace

int main(int argc, char **argv)
{
    KovoHost::Options options;
    QStringList scenarios;
    bool info = false;
    bool raw = false;
    bool forked = false;
    QString outputFile;
    for (int i = 1; i < argc; i++) {
        QString a = QString::fromLocal8Bit(argv[i]);
        auto value = [&](QString *out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "kovohost: %s needs a value\n", argv[i]);
                exit(2);
            }
            *out = QString::fromLocal8Bit(argv[++i]);
        };
        QString v;
        if (a == "-c") {
            value(&options.phpIni);
        } else if (a == "-d") {
            value(&v);
            // A setting without its value would stand for "=1" without a word.
            if (v.indexOf('=') <= 0) {
                fprintf(stderr, "kovohost: -d %s: a setting is written NAME=VALUE\n", v.toLocal8Bit().constData());
                usage(stderr);
                return 2;
            }
            options.defines << v;
        } else if (a == "-z") {
            value(&v);
            options.engineExtensions << v;
        } else if (a == "-m") {
            value(&v);
            options.modules << v;
        } else if (a == "--sapi") {
            value(&options.sapiName);
        } else if (a == "--no-sapi-getenv") {
            options.sapiGetenv = false;
        } else if (a == "--no-session-module") {
            options.sessionModule = false;
        } else if (a == "--engine-version") {
            value(&options.engineVersion);
            if (options.engineVersion != "7.1" && options.engineVersion != "7.2") {
                fprintf(stderr, "kovohost: engine version must be 7.1 or 7.2\n");
                return 2;
            }
        } else if (a == "--no-extension-manager") {
            options.extensionManager = false;
        } else if (a == "--debugger-standin") {
            options.debuggerStandin = true;
        } else if (a == "--calltrace-standin") {
            options.calltraceStandin = true;
        } else if (a == "--no-call-record") {
            options.recordCalls = false;
        } else if (a == "--discard-output") {
            options.keepOutput = false;
        } else if (a == "--key-order") {
            options.recordKeyOrder = true;
        } else if (a == "-o") {
            value(&outputFile);
        } else if (a == "--info") {
            info = true;
        } else if (a == "--fork") {
            forked = true;
        } else if (a == "--raw") {
            raw = true;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a.startsWith('-') && a != "-") {
            fprintf(stderr, "kovohost: unknown option %s\n", argv[i]);
            usage(stderr);
            return 2;
        } else {
            scenarios << a;
        }
    }
    if (scenarios.isEmpty()) {
        fprintf(stderr, "kovohost: no scenario file given (\"-\" reads standard input)\n");
        usage(stderr);
        return 2;
    }
    QJsonArray requests;
    QString error;
    for (const QString& s : scenarios) {
        if (!readScenario(s, &requests, &error)) {
            fprintf(stderr, "kovohost: %s\n", error.toLocal8Bit().constData());
            return 2;
        }
    }

    // Open the output first: a bad path fails before any extension runs.
    FILE *out = stdout;
    if (!outputFile.isEmpty()) {
        out = fopen(QFile::encodeName(outputFile).constData(), "w");
        if (!out) {
            fprintf(stderr, "kovohost: cannot write %s: %s\n", outputFile.toLocal8Bit().constData(), strerror(errno));
            return 1;
        }
    }
    // Printed raw, the record is never printed: none is kept, and the
    // response comes as the text printed.
    options.keepRecord = !raw;
    options.rawResponse = raw;
    KovoHost host(options);
    QJsonObject output;
    if (!host.startup(&error)) {
        fprintf(stderr, "kovohost: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    output.insert("startup", host.takeRecord());
    if (info) {
        output.insert("info", QString::fromUtf8(host.info()));
    }
    QJsonArray results;
    int status = 0;
    for (const QJsonValue& r : requests) {
        QJsonObject result = forked ? host.runRequestInWorker(r.toObject(), r.toObject().value("worker").toInt(1))
                                    : host.runRequest(r.toObject());
        if (result.contains("error")) {
            status = 1;
            fprintf(stderr, "kovohost: %s\n", result.value("error").toString().toLocal8Bit().constData());
        }
        if (raw && result.contains("response")) {
            const QByteArray text = result.value("response").toObject().value("raw").toString().toUtf8();
            fwrite(text.constData(), 1, size_t(text.size()), out);
        }
        // Only the document prints the results: printed raw, none is kept,
        // so a run's memory and its end do not grow with its requests.
        if (!raw) {
            results.append(result);
        }
    }
    output.insert("requests", results);
    output.insert("shutdown", host.shutdown());
    if (!raw) {
        QByteArray text = QJsonDocument(output).toJson(QJsonDocument::Indented);
        fwrite(text.constData(), 1, size_t(text.size()), out);
    }
    // A document cut short by a failed write must not pass for a whole one.
    bool written = fflush(out) == 0 && !ferror(out);
    if (out != stdout && fclose(out) != 0) {
        written = false;
    }
    if (!written) {
        fprintf(stderr, "kovohost: cannot write %s: %s\n",
                outputFile.isEmpty() ? "standard output" : outputFile.toLocal8Bit().constData(), strerror(errno));
        return 1;
    }
    return status;
}
