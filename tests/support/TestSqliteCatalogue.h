#ifndef TESTSQLITECATALOGUE_H
#define TESTSQLITECATALOGUE_H

#include "KovoDbSQliteInfo.h"

#include <QtCore/QFileInfo>

/// Binds the process-wide catalogue of SQLite database files to a test's
/// installation: its files and the scripts that create them. The catalogue
/// keeps the scripts of the first installation its process saw, which in a
/// test program run whole is an earlier test's, long removed.
class TestSqliteCatalogue : private KovoDbSQliteInfo
{
public:
    static void bind(const QString& installRoot)
    {
        KovoDbSQliteInfo::get(installRoot).setKovoInstallDir(installRoot);
        const QString share = installRoot + QStringLiteral("/share/");
        for (QStringList& scripts : _daemonCreatonFiles)
            for (QString& script : scripts)
                script = share + QFileInfo(script).fileName();
    }

private:
    TestSqliteCatalogue() = delete;
};

#endif // TESTSQLITECATALOGUE_H
