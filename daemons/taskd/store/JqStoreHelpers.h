#ifndef JQSTOREHELPERS_H
#define JQSTOREHELPERS_H

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <functional>

class KJSONElement;

/// "yyyy-MM-dd HH:mm:ss" of a valid date-time; an empty text otherwise.
QString jqFormatDate(const QDateTime& time);
/// "yyyy-MM-dd HH:mm:ss" read strictly; an invalid date-time otherwise.
QDateTime jqParseDate(const QString& text);
/// A stored date-time ("yyyy-MM-dd HH:mm:ss", local time); a null date-time
/// for an empty or unreadable text.
QDateTime jqParseDateFromDb(const QString& text);
/// What `time.toMSecsSinceEpoch()` gives, with the local conversions of the
/// current second kept (the scheduler converts hundreds per round, most of
/// them a few distinct seconds).
qint64 jqMSecsSinceEpoch(const QDateTime& time);

/// The failure statuses 5, 6, 7 and 11 to 16.
bool jqFailedStatus(int status);
QStringList jqCompletedStatusList();
QStringList jqFailedStatusList();

/// Runs `read` on the top-level element of a job's options JSON; throws
/// KException "Cannot parse json at 'options': %1. %2" when it is not JSON.
void jqReadOptionsJson(const QString& options, const std::function<void(KJSONElement&)>& read);

/// A member's value: a text, a double or a bool; an invalid variant for
/// null, objects and arrays.
QVariant jqJsonValue(const KJSONElement& member);

/// Readers of a job's options JSON. Each parses the whole text and throws
/// KException "Cannot parse json at 'options': %1. %2" when it is not JSON;
/// an absent key (or one of another kind) gives 0 or an empty value.
int jqGetValidateSslFromOptionsJson(const QString& options);
QString jqGetNodeNameFromOptionsJson(const QString& options);
QString jqGetExecutableFromOptionsJson(const QString& options);
QString jqGetWorkingDirFromOptionsJson(const QString& options);
/// "name=value" per member of "env", in the object's order.
QList<QString> jqGetEnvFromOptionsJson(const QString& options);

/// All five keys above from one parse of the text (a job record's options);
/// an empty text (a row without options) gives the defaults.
void jqReadJobOptions(const QString& options, int& validateSsl, QString& nodeName, QList<QString>& env,
                      QString& executable, QString& workingDir);

/// A null text becomes empty; any other is trimmed.
QString jqQueueNameNormalized(const QString& name);

/// The ids in decimal, separated by "," without blanks, for "IN (%1)".
QString idsToBindedValue(const QList<qint64>& ids);

#endif // JQSTOREHELPERS_H
