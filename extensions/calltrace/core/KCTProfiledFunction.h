#ifndef KCTPROFILEDFUNCTION_H
#define KCTPROFILEDFUNCTION_H

#include "KSmartPtr.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QSet>

class KJSONElement;
class QSqlQuery;

/// One function of a light-tracer profile: its figures for the request and
/// the full names of the functions it called. Figures are 64-bit: times in
/// microseconds and memory in bytes outgrow 32 bits on long requests.
class KCTProfiledFunction
{
public:
    using Lookup_t = QHash<QByteArray, KSmartPtr<KCTProfiledFunction>>;

    KCTProfiledFunction();
    virtual ~KCTProfiledFunction();

    /// Fills the record from one function object of the profile; throws the
    /// JSON layer's KException when a required key is missing or of the wrong type.
    void fromJSON(const KJSONElement& json);
    /// The scope, "::" and the name, or the name alone.
    const QByteArray& fullname();
    /// Writes the function row with the prepared function statement and takes
    /// the row's ID; throws KException when the statement fails.
    void save(QSqlQuery& query);
    /// The IDs of the called functions that the profile holds.
    void convertCalleeSetToId(const Lookup_t& lookup);
    /// One row per called function, with the prepared callee statement; throws
    /// KException when a row fails.
    void saveCallees(QSqlQuery& query);

    qint64 _dbId;
    QByteArray _name;
    QByteArray _scope;
    QByteArray _filename;
    qint64 _linenumber;
    qint64 _callCount;
    qint64 _inclusive;
    qint64 _exclusive;
    qint64 _memory;
    QSet<QByteArray> _calleesByName;
    QSet<qint64> _calleesByIds;
    QByteArray _fullname;
};

#endif // KCTPROFILEDFUNCTION_H
