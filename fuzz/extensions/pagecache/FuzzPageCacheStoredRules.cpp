// The page-cache rules as stored, read back: the request rules' XML and the
// response codes and header conditions of the configuration tables, which
// nca turns into the rules file (the text must stay well-formed XML, and the
// workers' reader then takes it), and the rows of the purge database, which
// every worker reloads and asks before it serves a page. Fields (see
// FuzzFields): the rules' META_XML texts (separated by 0x1f), response-code
// rows ("app codes"), header rows (tab-separated app, name, operation, value,
// inherit), purge rules (id, name, creation time, application), their URLs,
// patterns, creation times and header rows (rule id first), and the lookups
// (application id, page time, URL).
#include "FuzzFields.h"
#include "FuzzInstallation.h"
#include "KConditionParser.h"
#include "KDbConnection.h"
#include "KDbConnectionPtr.h"
#include "KException.h"
#include "PageCacheAppRules.h"
#include "PageCacheCompression.h"
#include "PageCachePurgeRules.h"

#include <QtCore/QBuffer>
#include <QtCore/QXmlStreamReader>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>
#include <QtXml/QDomDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utime.h>

namespace
{
// The values index the list FuzzFields::split returns as well as the mutators table, so their
// order is the order of the fields in an input. Moving one changes what stored inputs mean, and
// RequestRules must keep the slot that holds mutateRules. FieldCount stays last.
enum Field
{
    RequestRules,
    ResponseCodes,
    ResponseHeaders,
    PurgeRules,
    PurgeUrls,
    PurgeRegexes,
    PurgeTimes,
    PurgeHeaders,
    Lookups,
    FieldCount
};

// XML 1.0 forbids this control character, so the split never cuts a well-formed rule in two; a
// newline may well stand inside one.
const char RuleSeparator = '\x1f';

FuzzInstallation* install = nullptr;
PageCachePurgeRules* purge = nullptr;
QSqlDatabase* config = nullptr;
// Kept for the whole run: the connection closes the database when it goes.
KDbConnectionPtr* configConnection = nullptr;
QSqlDatabase* purgeDb = nullptr;
// In seconds; fillPurgeDatabase raises it by one for each input, so it never repeats within a run.
time_t purgeTime = 1700000000;

// Keeps the lines with at least the given number of tab-separated columns, so that callers can
// index that many without a check. With columns = 4, "1\tn\t5" has two tabs, hence three columns,
// and is dropped. Further columns stay in the line.
QStringList lines(const QByteArray& field, int columns)
{
    QStringList out;
    for (const QByteArray& line : field.split('\n')) {
        const QString text = QString::fromUtf8(line.constData(), line.size());
        if (!text.isEmpty() && text.count(QLatin1Char('\t')) + 1 >= columns)
            out << text;
    }
    return out;
}

// The result is not looked at: a row that a constraint refuses is simply absent from the table,
// and the input goes on. Input text is bound as a value; only table names from the fixed lists are
// put into the statement itself.
void exec(QSqlDatabase& db, const QString& statement, const QVariantList& values = QVariantList())
{
    QSqlQuery query(db);
    query.prepare(statement);
    for (const QVariant& v : values)
        query.addBindValue(v);
    query.exec();
}

void fillConfiguration(const QList<QByteArray>& f)
{
    // One transaction spans the deletes and inserts; otherwise SQLite would commit every statement
    // by itself.
    config->transaction();
    for (const char* table : {"NCA_PAGECACHE_RULES", "NCA_PAGECACHE_RESPONSE_CODES", "NCA_PAGECACHE_RESPONSE_HEADERS"})
        exec(*config, QStringLiteral("DELETE FROM %1").arg(QLatin1String(table)));
    // Counts stored rules only: an empty piece between two separators takes no number. A braced
    // list is evaluated from left to right, so the name sees the raised id: the first rule is 1,
    // "r1".
    int id = 0;
    for (const QByteArray& xml : f[RequestRules].split(RuleSeparator))
        if (!xml.isEmpty())
            exec(*config, QStringLiteral("INSERT INTO NCA_PAGECACHE_RULES (RULE_ID, APP_ID, NAME, META_XML) VALUES (?, 1, ?, ?)"),
                 {++id, QStringLiteral("r%1").arg(id), QString::fromUtf8(xml.constData(), xml.size())});
    for (const QString& line : lines(f[ResponseCodes], 1)) {
        // The first blank parts the application from its codes: "3 2xx,404" gives 3 and "2xx,404".
        // Without a blank, left(-1) returns the whole line and the codes are bound as NULL, for
        // which OR REPLACE puts in the column's default, the empty text. An application that is no
        // number becomes 0.
        const int blank = line.indexOf(QLatin1Char(' '));
        exec(*config, QStringLiteral("INSERT OR REPLACE INTO NCA_PAGECACHE_RESPONSE_CODES (APP_ID, CODES) VALUES (?, ?)"),
             {line.left(blank).toInt(), blank < 0 ? QString() : line.mid(blank + 1)});
    }
    for (const QString& line : lines(f[ResponseHeaders], 5)) {
        const QStringList c = line.split(QLatin1Char('\t'));
        // The key is generated, so a repeated line gives a second row, while in the response codes
        // the last line of an application replaces the earlier ones.
        exec(*config,
             QStringLiteral("INSERT INTO NCA_PAGECACHE_RESPONSE_HEADERS (APP_ID, NAME, OPERATION, VALUE, INHERIT_GLOBALS) "
                            "VALUES (?, ?, ?, ?, ?)"),
             {c[0].toInt(), c[1], c[2], c[3], c[4].toInt()});
    }
    config->commit();
}

// Replaces the rows of the database file that the purge object reads. Rule ids in the child rows
// are taken as they come; nothing here checks that a purge rule with that id was given.
void fillPurgeDatabase(const QList<QByteArray>& f)
{
    purgeDb->transaction();
    for (const char* table : {"pagecache_purge_rules", "pagecache_purge_urls", "pagecache_purge_urls_regexes",
                              "pagecache_purge_creation_time", "pagecache_purge_response_headers"})
        exec(*purgeDb, QStringLiteral("DELETE FROM %1").arg(QLatin1String(table)));
    for (const QString& line : lines(f[PurgeRules], 4)) {
        const QStringList c = line.split(QLatin1Char('\t'));
        exec(*purgeDb, QStringLiteral("INSERT OR REPLACE INTO pagecache_purge_rules VALUES (?, ?, ?, ?)"),
             {c[0].toLongLong(), c[1], c[2].toLongLong(), c[3]});
    }
    // URLs and patterns have rows of the same shape, so one loop fills both tables.
    const struct {
        Field field;
        const char* table;
    } texts[] = {{PurgeUrls, "pagecache_purge_urls"}, {PurgeRegexes, "pagecache_purge_urls_regexes"}};
    for (const auto& t : texts)
        for (const QString& line : lines(f[t.field], 2)) {
            const QStringList c = line.split(QLatin1Char('\t'));
            // The text is bound twice, as a string and as its UTF-8 bytes, which SQLite stores as
            // a blob.
            exec(*purgeDb, QStringLiteral("INSERT OR IGNORE INTO %1 VALUES (NULL, ?, ?, ?)").arg(QLatin1String(t.table)),
                 {c[0].toLongLong(), c[1], c[1].toUtf8()});
        }
    for (const QString& line : lines(f[PurgeTimes], 2)) {
        const QStringList c = line.split(QLatin1Char('\t'));
        exec(*purgeDb, QStringLiteral("INSERT OR IGNORE INTO pagecache_purge_creation_time VALUES (NULL, ?, ?)"),
             {c[0].toLongLong(), c[1].toLongLong()});
    }
    for (const QString& line : lines(f[PurgeHeaders], 4)) {
        const QStringList c = line.split(QLatin1Char('\t'));
        exec(*purgeDb, QStringLiteral("INSERT OR IGNORE INTO pagecache_purge_response_headers VALUES (NULL, ?, ?, ?, ?)"),
             {c[0].toLongLong(), c[1], c[2], c[3]});
    }
    purgeDb->commit();
    // A later time than at the last load, as another worker's write leaves it.
    ++purgeTime;
    // Set after the commit, since writing the file would put the current time back. The first
    // input leaves 1700000001, the second 1700000002, so even two loads within one real second see
    // different times.
    const struct utimbuf times = {purgeTime, purgeTime};
    ::utime(QFile::encodeName(purge->databaseFile()).constData(), &times);
}

// Reads what fillConfiguration stored, so it must run after it. Only an empty or malformed text
// aborts; the answers of the rules are dropped, as those calls are made just to run the code on
// odd values.
void checkGeneratedRules()
{
    const QString text = PageCacheAppRules::generateRulesXmlFromDb(*configConnection, install->root(), KDebug::DEVNULL);
    // The tables can be read, so an empty text is a document the writer
    // could not make well-formed itself.
    if (text.isEmpty())
        std::abort();
    // The reader also reports atEnd after an error, so the loop ends on malformed text and
    // hasError tells the two cases apart.
    QXmlStreamReader check(text);
    while (!check.atEnd())
        check.readNext();
    if (check.hasError())
        std::abort();
    // QBuffer works on this array through a pointer, so the array must outlive the buffer and the
    // parser.
    QByteArray bytes = text.toUtf8();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    KConditionParser parser(&buffer);
    try {
        parser.parse();
    } catch (const KException&) {
        // A stored rule the workers' reader refuses: the GUI's to mend.
    }
    // Besides ordinary lines there is one without a colon, one with an empty name and one without
    // a space after the colon.
    const QList<QByteArray> headers{"Content-Type: text/html", "Cache-Control: private", "Set-Cookie: a=b", "X",
                                    ": empty", "Vary:Accept-Encoding"};
    for (const PageCacheResponseRule& rule : parser.getResponseRules()) {
        for (int code : {200, 301, 404, 500})
            rule.responseCodeShouldCache(code);
        rule.responseHeadersShouldCache(headers, KDebug::DEVNULL);
        rule.toXml();
    }
}

void checkPurgeRules(const QList<QByteArray>& f)
{
    // Comes before the queries, so that they are asked of this input's rows and not the last
    // one's.
    purge->refresh();
    purge->getUrls(QString());
    purge->getUrlsRegexes(QString());
    purge->getCreationTimeToPurge(QString());
    for (const QString& line : lines(f[Lookups], 3)) {
        const QStringList c = line.split(QLatin1Char('\t'));
        // An empty time gives an invalid QDateTime, a page of unknown age; text that is no number
        // gives second 0 of the epoch.
        const QDateTime created = c[1].isEmpty() ? QDateTime() : QDateTime::fromSecsSinceEpoch(c[1].toLongLong());
        // The URL is the rest of the line, and its own tabs are put back: "1\t5\ta\tb" asks for
        // application 1, time 5 and URL "a\tb".
        purge->isUrlPurged(c.mid(2).join(QLatin1Char('\t')), c[0].toInt(), created);
        purge->isCreationTimePurged(created, c[0].toInt());
    }
    for (const QList<PageCachePurgeRules::PurgeRule>& rules : purge->rules())
        for (const PageCachePurgeRules::PurgeRule& rule : rules)
            rule.getUrl();
}

// One change to one stored rule's XML: an attribute, an element added,
// copied or removed; byte changes when the text is no XML.
QByteArray mutateRule(const QByteArray& xml, size_t maxSize, std::mt19937& random)
{
    QDomDocument doc;
    // One time in four the bytes are changed even if the text is XML, so malformed rules keep
    // coming. Past this point the document has a root element, so the list below is never empty
    // and the modulo never divides by zero.
    if (random() % 4 == 0 || !doc.setContent(xml))
        return FuzzFields::mutateBytes(xml, maxSize, random);
    // Collects the elements level by level, the root first, so that each has the same chance of
    // being picked.
    QList<QDomElement> all;
    QList<QDomElement> pending{doc.documentElement()};
    while (!pending.isEmpty()) {
        const QDomElement e = pending.takeFirst();
        all.append(e);
        for (QDomElement c = e.firstChildElement(); !c.isNull(); c = c.nextSiblingElement())
            pending.append(c);
    }
    QDomElement e = all.at(int(random() % unsigned(all.size())));
    // The numbers in the switch below (13, 16 and 7) are the lengths of these three arrays and
    // must change with them.
    static const char* const attributes[] = {"id", "priority", "app_id", "host", "path", "schema", "match_type",
                                             "lifetime", "compress", "enable", "global", "type", "value"};
    static const char* const values[] = {"", "1", "-1", "2147483648", "x", "(", ".*", "&lt;default-server&gt;",
                                         "regex_match_i", "exact", "_GET[a]", "_SESSION[u][v]", "exists", "\t",
                                         "\xc3\xa9", "99999999999"};
    static const char* const elements[] = {"name", "conditions_OR_block", "conditions_AND_block", "condition",
                                           "split_by", "split_condition", "url"};
    switch (random() % 5) {
    case 0:
        e.setAttribute(QLatin1String(attributes[random() % 13]), QString::fromUtf8(values[random() % 16]));
        break;
    case 1: {
        const QDomNamedNodeMap map = e.attributes();
        // An element without attributes is left as it is; the modulo needs a count above zero.
        if (map.count() > 0)
            e.removeAttribute(map.item(int(random() % unsigned(map.count()))).nodeName());
        break;
    }
    case 2:
        e.appendChild(doc.createElement(QLatin1String(elements[random() % 7])));
        break;
    case 3:
        if (!e.parentNode().isNull())
            e.parentNode().insertAfter(e.cloneNode(true), e);
        break;
    default:
        // The root's parent is the document itself, so the root is never removed and the rule
        // keeps an element.
        if (!e.parentNode().isNull() && e.parentNode() != doc)
            e.parentNode().removeChild(e);
        break;
    }
    // Indent -1 adds no line breaks or blanks, so the text does not grow with layout. A result
    // that is too long is dropped for the unchanged rule.
    const QByteArray out = doc.toByteArray(-1);
    return size_t(out.size()) <= maxSize ? out : xml;
}

// Changes one rule and leaves the others byte for byte. With maxSize 100, a field of 80 bytes and
// a picked rule of 30, the others and the separators take 50, so the rule may grow to 50. An empty
// field still splits into one empty rule, so there is one to pick.
QByteArray mutateRules(const QByteArray& field, size_t maxSize, std::mt19937& random)
{
    QList<QByteArray> rules = field.split(RuleSeparator);
    const int at = int(random() % unsigned(rules.size()));
    const size_t others = size_t(field.size() - rules.at(at).size());
    // The sizes are unsigned: without the comparison, a field already over the limit would wrap
    // round to a huge allowance.
    rules[at] = mutateRule(rules.at(at), maxSize > others ? maxSize - others : 0, random);
    const QByteArray out = rules.join(RuleSeparator);
    return size_t(out.size()) <= maxSize ? out : field;
}

// Only RequestRules, index 0, has a mutator of its own; the other entries are null.
const FuzzFields::FieldMutator mutators[FieldCount] = {mutateRules};
} // namespace

// The order matters: the installation comes first because the purge rules live under its root, and
// the purge object comes before the writer's connection, which takes its file name from it.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static FuzzInstallation installation;
    install = &installation;
    setPageCacheLogStream(KDebug::DEVNULL);
    static QSqlDatabase configDb = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fuzz-config"));
    config = &configDb;
    // Such a database lives only as long as its connection, so it must stay open between inputs or
    // the tables are gone.
    config->setDatabaseName(QStringLiteral(":memory:"));
    if (!config->open())
        qFatal("cannot open the configuration database");
    // The columns the writer reads, as the node agent's schema has them.
    exec(*config, QStringLiteral("CREATE TABLE NCA_PAGECACHE_RULES (RULE_ID INTEGER PRIMARY KEY, APP_ID INTEGER NOT "
                                 "NULL DEFAULT -1, NAME VARCHAR(255) NOT NULL DEFAULT '', META_XML TEXT)"));
    exec(*config, QStringLiteral("CREATE TABLE NCA_PAGECACHE_RESPONSE_CODES (APP_ID INTEGER NOT NULL PRIMARY KEY, "
                                 "CODES VARCHAR(255) NOT NULL DEFAULT '')"));
    exec(*config, QStringLiteral("CREATE TABLE NCA_PAGECACHE_RESPONSE_HEADERS (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
                                 "APP_ID INTEGER NOT NULL, NAME VARCHAR(255) NOT NULL DEFAULT '', OPERATION "
                                 "VARCHAR(32) NOT NULL DEFAULT '', VALUE TEXT, INHERIT_GLOBALS INTEGER NOT NULL "
                                 "DEFAULT 0)"));
    configConnection = new KDbConnectionPtr(new KDbConnection(*config), false);
    purge = new PageCachePurgeRules(KovoServerInfo(install->root(), QString()), KDebug::DEVNULL);
    static QSqlDatabase writer = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fuzz-purge"));
    purgeDb = &writer;
    purgeDb->setDatabaseName(purge->databaseFile());
    if (!purgeDb->open())
        qFatal("cannot open the purge database");
    // SQLite then does not wait for the disk at each commit, which happens once per input here.
    exec(*purgeDb, QStringLiteral("PRAGMA synchronous = OFF"));
    // Registered after the statics above were built, so it runs before they are destroyed: the
    // users of the connections go first, then the connections close.
    std::atexit([] {
        delete purge;
        delete configConnection;
        purgeDb->close();
        config->close();
    });
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned seed)
{
    return FuzzFields::mutate(data, size, maxSize, seed, FieldCount, mutators);
}

// Each fill empties its tables before its check reads them, so no rows pass from one input to the
// next; only purgeTime carries over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 16 * 1024)
        return 0;
    const QList<QByteArray> f = FuzzFields::split(data, size, FieldCount);
    fillConfiguration(f);
    checkGeneratedRules();
    fillPurgeDatabase(f);
    checkPurgeRules(f);
    return 0;
}
