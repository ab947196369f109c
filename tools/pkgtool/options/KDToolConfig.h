#ifndef KDTOOLCONFIG_H
#define KDTOOLCONFIG_H

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

/// The option table of a command-line tool: options are declared by name,
/// the command line is parsed into a values map and a list of positional
/// words, and the short and long usage texts are built from the table.
class KDToolConfig
{
public:
    enum ArgType
    {
        String,
        Boolean
    };

    enum ArgOption
    {
        Required = 1,
        HasDefault = 2,
        HelpOption = 4
    };

    enum ErrorCode
    {
        Success = 0,
        MissingParam = 1,
        UnexpectedParam = 2
    };

    struct ArgAttr
    {
        ArgType type = String;
        QVariant defaultValue;
        int options = 0;
        QString valueName;
    };

    /// Texts by error code; "%1" takes the option name without "--".
    static const char* const ERROR_FORMATS[3];

    /// Declares the option, or replaces the declaration of that name.
    void expectArg(const QString& name, ArgType type, const QVariant& defaultValue,
                   const QString& valueName, int options);
    void setDescription(const QString& name, const QString& text);

    /// Fills `values` and returns the words that do not begin with "--".
    QStringList cmdLineParse(QVariantMap& values, int argc, const char* const* argv);

    QString shortUsage() const;
    QString usage() const;

    int errorCode() const { return _errorCode; }
    const QString& errorString() const { return _errorString; }

    /// A boolean option's value given as text: false for "", "0" and "false".
    static bool textToBool(const QString& text);

private:
    void fail(ErrorCode code, const QString& name);

    QList<QPair<QString, QString>> _descriptions;
    QHash<QString, ArgAttr> _args;
    /// The declared names in the order of their first declaration: the
    /// passes and the short usage follow it, so the help reads the same on
    /// every run.
    QStringList _order;
    QString _errorString;
    int _errorCode = Success;
};

#endif // KDTOOLCONFIG_H
