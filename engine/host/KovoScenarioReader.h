#ifndef KOVOSCENARIOREADER_H
#define KOVOSCENARIOREADER_H

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QString>

/// Reads scenario files strictly: a key, step kind or value type the host
/// does not know is an error naming its place, never ignored. Number
/// literals written with a point or an exponent stay floats ({"$float": n}
/// where the value is whole, since JSON readers make 100.0 an integer).
class KovoScenarioReader
{
public:
    /// Appends the requests of one scenario text; false with the error.
    static bool read(const QByteArray& text, const QString& source, QJsonArray *requests, QString *error);
    /// The steps of a step file (a list of steps, or {"script": [steps]}),
    /// read as strictly; false with the error.
    static bool readSteps(const QByteArray& text, const QString& source, QJsonArray *steps, QString *error);
    /// The text with whole float literals wrapped as {"$float": literal}.
    static QByteArray markFloats(const QByteArray& text);
};

#endif // KOVOSCENARIOREADER_H
