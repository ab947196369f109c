#ifndef KMESSAGEFORMATTER_H
#define KMESSAGEFORMATTER_H

#include <QtCore/QHash>
#include <QtCore/QString>

/// The process-wide catalogue of message formats: id and name to a format
/// with %1, %2 placeholders that callers fill. Loaded once from XML: the
/// message elements are the children of the root's children, each with the
/// attributes id, name and format.
class KMessageFormatter
{
public:
    /// Loads the catalogue on the first call; later calls do nothing.
    static void initFromXml(const QString& xml);
    /// None before initFromXml.
    static const KMessageFormatter* getInstance();

    /// "Unsupported message Id: <id>" for an unknown id.
    QString resolveMessageFormat(quint32 id) const;
    /// By name, without regard to case; an unknown name is answered like an
    /// unknown id.
    QString resolveMessageFormat(const QString& name) const;

private:
    KMessageFormatter() = default;
    KMessageFormatter(const KMessageFormatter&) = delete;
    KMessageFormatter& operator=(const KMessageFormatter&) = delete;

    void loadFromXml(const QString& xml);

    QHash<QString, QString> _messagesByStr;
    QHash<quint32, QString> _messagesByInt;

    static KMessageFormatter* _messageFormatter;
};

#endif // KMESSAGEFORMATTER_H
