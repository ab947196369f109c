// The toolbar's configuration from outside: url_scope.ini and oxlen.ini as
// the module reads them in each layout, the access tokens of a standalone
// site's database and the hosts they admit (written into oxlen.ini and read
// back: the text goes in whole or not at all, and no other directive
// changes), and the privacy lists (keys, expressions, functions) with the
// query strings and cookie headers they mask (every pair of a query stays). Fields (see FuzzFields): url_scope.ini,
// oxlen.ini, token rows (tab-separated id, token, hosts, expiry, URL, title,
// one a line), the keys, expressions and functions lists, the texts to mask
// (one a line).
#include "FuzzFields.h"
#include "KPrivacyMasking.h"
#include "KScanDir.h"
#include "OxlenToken.h"
#include "PrivacyHandler.h"
#include "StatisticsGlobals.h"
#include "StatmodDirectives.h"

#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlField>
#include <QtSql/QSqlRecord>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
enum Field
{
    UrlScopeIni,
    OxlenIni,
    Tokens,
    Keys,
    Expressions,
    Functions,
    Texts,
    FieldCount
};

QTemporaryDir* dir = nullptr;

QString text(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes.constData(), bytes.size());
}

void write(const QString& name, const QByteArray& content)
{
    QFile file(dir->filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        std::abort();
}

// What the reader leaves in the settings, but for the allowed hosts.
QStringList settings()
{
    const reqbar_globals_t& g = statistics_globals.reqbar_globals;
    return {QString::number(g.enable),           QString::number(g.collect_options),
            QString::number(g.max_backtrace_frames), QString::number(g.max_number_log_entries),
            QString::number(g.disable_injection), g.attribute_masking_list,
            g.collect_blacklist,                  g.extensions_dir,
            g.deflate_mode,                       g.gzip_mode,
            g.kovoserver_ui_url,                  g.php_character_encoding};
}

void readOxlen(OxlenIniMode mode)
{
    KScanDir scan(KDebug::DEVNULL);
    readOxlenIni(scan, dir->filePath(QStringLiteral("oxlen.ini")), mode, QStringLiteral("/kovo"),
                 QStringLiteral("/kovo/var"));
}

QSqlRecord tokenRow(const QStringList& columns)
{
    QSqlRecord row;
    static const char* const names[] = {"id", "token_id", "allowed_hosts", "ttl", "base_url", "title"};
    for (int i = 0; i < 6; ++i) {
        QSqlField field(QLatin1String(names[i]), QVariant::String);
        field.setValue(columns.value(i));
        row.append(field);
    }
    return row;
}

// The standalone upkeep's steps: the tokens' hosts, unique and sorted, into
// oxlen.ini, which the module reads back.
void checkAllowedHosts(const QByteArray& rows)
{
    QSet<QByteArray> unique;
    for (const QByteArray& line : rows.split('\n'))
        if (!line.isEmpty())
            for (const QByteArray& host : OxlenToken(tokenRow(text(line).split(QLatin1Char('\t')))).getAllowedHostsAsList())
                unique.insert(host);
    QList<QByteArray> hosts = unique.values();
    std::sort(hosts.begin(), hosts.end());
    QStringList texts;
    for (const QByteArray& host : hosts)
        texts << text(host);
    const QString stored = texts.join(QLatin1Char(','));

    readOxlen(OxlenIniMode::Regular);
    const QStringList before = settings();
    const QString hostsBefore = statistics_globals.reqbar_globals.allowed_hosts;
    {
        KScanDir scan(KDebug::DEVNULL);
        scan.addFile(dir->filePath(QStringLiteral("oxlen.ini")));
        scan.scan();
        scan.setStringValue(QStringLiteral("oxlen.allowed_hosts"), stored);
        scan.flush();
    }
    readOxlen(OxlenIniMode::Regular);
    const QString hostsAfter = statistics_globals.reqbar_globals.allowed_hosts;
    // The ini quoting rule has no escape for a double quote inside a quoted
    // value: such a text is not compared.
    const bool representable = !stored.contains(QLatin1Char('"'));
    if (settings() != before || (representable && hostsAfter != hostsBefore && hostsAfter != stored.trimmed()))
        std::abort();
}

void checkMasking(const QList<QByteArray>& f)
{
    write(QStringLiteral("kovo_privacy_keys.txt"), f[Keys]);
    write(QStringLiteral("kovo_privacy_regex.txt"), f[Expressions]);
    write(QStringLiteral("kovo_privacy_functions.txt"), f[Functions]);
    PrivacyHandler::instance()->init(dir->path(), true, KDebug::DEVNULL);
    KPrivacyMasking masking;
    masking.init(dir->path(), KDebug::DEVNULL);
    for (const QByteArray& line : f[Texts].split('\n')) {
        const QString original = text(line);
        const QString masked = masking.maskQueryString(original, KDebug::DEVNULL);
        // A masked value may have held a ";", never a "&" (the query's separator).
        if (masked.count(QLatin1Char('&')) != original.count(QLatin1Char('&')))
            std::abort();
        QString copy = original;
        masking.applyMaskingRegex(copy, KDebug::DEVNULL);
        int position = 0, length = 0;
        if (masking.isBlacklistValue(original, position, length, KDebug::DEVNULL)
            && (position < 0 || length < 0 || position + length > original.size()))
            std::abort();
        masking.isBlacklistKey(original, KDebug::DEVNULL);
        masking.isBlacklistFunction(line, KDebug::DEVNULL);
        PrivacyHandler::instance()->shouldMask(original);
        PrivacyHandler::instance()->isBlackListFunction(line);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Removed when the program ends.
    static QTemporaryDir scratch;
    dir = &scratch;
    return dir->isValid() ? 0 : 1;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed)
{
    return FuzzFields::mutate(data, size, maxSize, seed, FieldCount);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const QList<QByteArray> f = FuzzFields::split(data, size, FieldCount);
    write(QStringLiteral("url_scope.ini"), f[UrlScopeIni]);
    KScanDir urlScope(KDebug::DEVNULL);
    readUrlScopeIni(urlScope, dir->filePath(QStringLiteral("url_scope.ini")));
    write(QStringLiteral("oxlen.ini"), f[OxlenIni]);
    for (OxlenIniMode mode : {OxlenIniMode::Standalone, OxlenIniMode::CloudHost})
        readOxlen(mode);
    checkAllowedHosts(f[Tokens]);
    checkMasking(f);
    return 0;
}
