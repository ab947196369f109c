#ifndef SQLPROBESCRIPT_H
#define SQLPROBESCRIPT_H

// Steps of the request host's scripts and the query records that the SQL
// probe extension writes as notes "sql {json}", shared by the SQL monitor's tests.

#include "TestKovoHost.h"

#include <QtCore/QJsonDocument>

#include <ostream>

namespace SqlProbeScript
{
/// A method call on the value kept under `object`, its result recorded (and kept as `as`).
inline QJsonObject on(const char* object, const char* method, const QJsonArray& args = QJsonArray(),
                      const char* as = nullptr)
{
    QJsonObject step{{"call", method}, {"on", object}, {"args", args}, {"use_result", true}};
    if (as)
        step.insert("as", as);
    return step;
}

/// A function call, its result recorded (and kept as `as`).
inline QJsonObject fn(const char* name, const QJsonArray& args, const char* as = nullptr)
{
    QJsonObject step{{"call", name}, {"args", args}, {"use_result", true}};
    if (as)
        step.insert("as", as);
    return step;
}

inline QJsonObject var(const char* name)
{
    return QJsonObject{{"$var", name}};
}

/// Runs `setup` then `steps` as one request with the probe extension
/// (`KOVO_SQL_PROBE` of the test target), `environment` added.
inline TestKovoHost::Result run(const QJsonArray& setup, const QJsonArray& steps, const QStringList& environment)
{
    QJsonArray script = setup;
    for (const QJsonValue& step : steps)
        script.append(step);
    const QByteArray scenario = QJsonDocument(QJsonObject{{"script", script}}).toJson(QJsonDocument::Compact);
    return TestKovoHost::runProgram(TestKovoHost::program(), scenario, {"-z", KOVO_SQL_PROBE}, environment);
}

/// Runs `steps` as one request whose scripted stand-ins answer as `returns` says.
inline TestKovoHost::Result runScripted(const QJsonObject& returns, const QJsonArray& steps,
                                        const QStringList& environment = QStringList())
{
    const QByteArray scenario =
        QJsonDocument(QJsonObject{{"returns", returns}, {"script", steps}}).toJson(QJsonDocument::Compact);
    return TestKovoHost::runProgram(TestKovoHost::program(), scenario, {"-z", KOVO_SQL_PROBE}, environment);
}

/// `defaults` with the answers of `changes` put in.
inline QJsonObject answers(QJsonObject defaults, const QJsonObject& changes)
{
    for (auto it = changes.begin(); it != changes.end(); ++it)
        defaults.insert(it.key(), it.value());
    return defaults;
}

/// A scripted result that is a resource of `type`.
inline QJsonObject resource(const char* type)
{
    return QJsonObject{{"$resource", type}};
}

/// One query record as the probe wrote it.
struct Record {
    QString text;
    int status;
    int rows;
    QString error;
    int tx;
    bool operator==(const Record& o) const
    {
        return text == o.text && status == o.status && rows == o.rows && error == o.error && tx == o.tx;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Record& r)
{
    return out << "{\"" << r.text.toStdString() << "\", status " << r.status << ", rows " << r.rows << ", error \""
               << r.error.toStdString() << "\", tx " << r.tx << "}";
}

/// The request's query records in order, without the table's creation.
inline QList<QJsonObject> queryRecords(const TestKovoHost::Result& r)
{
    QList<QJsonObject> out;
    for (const QString& note : r.notes()) {
        if (!note.startsWith("sql "))
            continue;
        const QJsonObject o = QJsonDocument::fromJson(note.mid(4).toUtf8()).object();
        if (!o.value("text").toString().startsWith("create table"))
            out << o;
    }
    return out;
}
/// The same as records.
inline QList<Record> records(const TestKovoHost::Result& r)
{
    QList<Record> out;
    for (const QJsonObject& o : queryRecords(r))
        out << Record{o.value("text").toString(), o.value("status").toInt(), o.value("rows").toInt(),
                      o.value("error").toString(), o.value("tx").toInt()};
    return out;
}
} // namespace SqlProbeScript

#endif // SQLPROBESCRIPT_H
