#ifndef STANDALONECONFIGMAKER_H
#define STANDALONECONFIGMAKER_H

#include "KDebug.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

class QSqlDatabase;

/// Lays out a standalone site on the cloud host (under "D:\home\data\oxlen"):
/// its directories, the toolbar's templates and scripts from the module's
/// embedded resources, the GUI and toolbar ini files, the database settings
/// file, and the toolbar and GUI databases. Each step runs only when its
/// result is missing; callers test the cloud host first.
class StandaloneConfigMaker
{
public:
    static StandaloneConfigMaker* instance();
    static void free();

    /// Whether the layout was finished (its toolbar ini file exists).
    bool isExists() const;
    void createDirectoryLayoutIfNeeded();
    /// "reqbar.db", when missing or empty.
    void createDatabaseIfNeeded(KDebug::StreamId log);
    /// "gui.db", when missing or empty, with a fresh web API key.
    void createGUIDatabaseIfNeeded(KDebug::StreamId log);

    /// The site's directory below the cloud host's home, `relative` with "/".
    static QString sitePath(const QString& relative);

protected:
    void executeSqlScript(QSqlDatabase& db, const QByteArray& script, KDebug::StreamId log);
    void doExtractFilEFromResource(const QString& resource, const QString& destination);

private:
    StandaloneConfigMaker() = default;
    struct DatabaseKind;
    void createDatabase(const DatabaseKind& kind, KDebug::StreamId log);

    static StandaloneConfigMaker* _s_instance;
};

#endif // STANDALONECONFIGMAKER_H
