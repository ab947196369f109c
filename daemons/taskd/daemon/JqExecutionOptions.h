#ifndef JQEXECUTIONOPTIONS_H
#define JQEXECUTIONOPTIONS_H

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

class JqJsonParser;

/// The execution options of a request, as the options JSON stored with
/// every job and scheduling rule.
class JqExecutionOptions
{
public:
    int validateSsl = -1;
    QString executable;
    /// (name, value); a null value when the request gave none.
    QList<QPair<QByteArray, QByteArray>> env;
    QString nodeName;
    QString workingDir;

    void fromJsonParser(const JqJsonParser& request);
    QByteArray toJson() const;
};

#endif // JQEXECUTIONOPTIONS_H
