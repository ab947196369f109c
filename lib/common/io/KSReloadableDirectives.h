#ifndef KSRELOADABLEDIRECTIVES_H
#define KSRELOADABLEDIRECTIVES_H

#include <KDebug.h>

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <ctime>

/// Ini directives a component takes while it runs: each registered file is
/// read again by reload() once its modification time moves forward, and every
/// directive registered for it is written into its variable and handed to its
/// callback. Registration and reloading happen on one thread.
class KSReloadableDirectives
{
public:
    enum DirectiveType : qint32
    {
        TYPE_STRING = 0,   ///< bound variable: QString
        TYPE_LONG = 1,     ///< bound variable: qint64
        TYPE_KOVO_BOOL = 2 ///< bound variable: qint32 used as a flag
    };

    typedef void (*POnUpdateFunc)(QString& directiveName, QVariant& value);

    struct DirectiveAndVar_t
    {
        QString directiveName;
        DirectiveType type;
        void* boundVar; ///< owned by the registering component, may be null
        POnUpdateFunc onUpdateFunc;
        /// The bound variable's current value as text.
        QString valToString() const;
    };
    typedef QList<DirectiveAndVar_t> DirectiveAndVarList_t;

    struct FilenameProperties_t
    {
        time_t mtime;
        /// The time the last reload() found: -1 missing, -2 before the first reload().
        time_t seen = -2;
        DirectiveAndVarList_t directives;
        QByteArray encodedName; ///< the file's name in the file system's encoding
    };
    typedef QMap<QString, FilenameProperties_t> ReloadableDirectivesList_t;

    KSReloadableDirectives();
    ~KSReloadableDirectives();

    void setLog(KDebug::StreamId log);
    /// Registers a directive of a file; no value is read now.
    void addDirective(const QString& directiveName, const QString& filename, DirectiveType dirType, void* boundVar,
                      POnUpdateFunc onUpdateFunc);
    /// Re-reads every file whose modification time moved forward.
    void reload();
    /// The modification time (whole seconds) the last reload() found for a
    /// registered file, so that a caller looking at the same file in the
    /// same step need not ask the system again: -1 when the file was
    /// missing, -2 before the first reload() or for a file not registered.
    time_t lastSeen(const QString& filename) const;

private:
    void reloadDirectivesFromFile(const QString& filename, DirectiveAndVarList_t& directives);
    /// Whole seconds of the file's modification time; -1 while the file is missing.
    static time_t modificationTime(const QByteArray& encodedName);

    ReloadableDirectivesList_t _reloadableDirectives;
    KDebug::StreamId _log;
};

#endif // KSRELOADABLEDIRECTIVES_H
