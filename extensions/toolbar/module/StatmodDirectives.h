#ifndef STATMODDIRECTIVES_H
#define STATMODDIRECTIVES_H

#include "kovo_ini.h"

#include <QtCore/QString>

class KovoServerInfo;
class KScanDir;

/// Bits of the toolbar's collect_options.
enum StatmodCollectOption {
    COLLECT_SQL = 1,
    COLLECT_FUNCTIONS = 2,
    COLLECT_EVENTS = 4,
    COLLECT_LOG_ENTRIES = 8,
    COLLECT_BACKTRACES = 16,
    COLLECT_SUPERGLOBALS = 32,
    COLLECT_BREAKDOWN = 64,
    COLLECT_RAW_OUTPUT = 128
};

/// Where oxlen.ini is read from and what the mode changes in it.
enum class OxlenIniMode { Regular, Standalone, CloudHost };

/// Registers the module's PHP ini directives.
void registerStatisticsDirectives(int module_number);
void unregisterStatisticsDirectives(int module_number);

KOVO_INI_MH(OnUpdateStatisticsLogLevel);

/// url_scope.ini: its values win over the php.ini directives of the same fields.
void readUrlScopeIni(KScanDir& scan, const QString& file);
/// oxlen.ini into the toolbar settings. `installRoot` and `dataDir` give the
/// extensions folder's defaults.
void readOxlenIni(KScanDir& scan, const QString& file, OxlenIniMode mode, const QString& installRoot,
                  const QString& dataDir);

/// Registers, once per process, the directives re-read at request start.
void registerReloadableDirectives(const KovoServerInfo& info);
/// Re-reads the reloadable directives whose files changed.
void reloadStatisticsDirectives();

/// Makes the toolbar's backtrace generator from the current settings; set by
/// the error collectors, none until then.
extern void (*statmodInitBacktraceGenerator)();

#endif // STATMODDIRECTIVES_H
