/*
 * Fills a set of port numbers and answers isValid by looking a number up in it. A port directive
 * that is missing or cannot be read counts with its default, so a database error does not stop
 * construction, while an unusable job-queue binding adds nothing. Later changes of the settings
 * are not noticed, and isValid checks neither the range of a port nor whether another program uses
 * it.
 */
#include "NCAPortValidator.h"

#include "KException.h"
#include "KScanDir.h"
#include "KovoServerInfo.h"
#include "NCALog.h"
#include "NCADirectives.h"

namespace
{
// Stands in when the caller passes no loader. It lives as long as the process, so the plain
// pointer to it stays good. A loader from the caller must outlive the validator, which does not
// own it.
const NCADirectives blueprint;
} // namespace

NCAPortValidator::NCAPortValidator(KDbConnectionPtr conn, const KovoServerInfo* info,
                                   const NCADirectiveLoader* directives)
    : _conn(conn), _directives(directives ? directives : &blueprint)
{
    _ports.insert({10063, 20080, 10137, 10001});

    // This local table hides the loader of the same name, to which the initializer list above
    // still refers.
    const struct
    {
        const char* name;
        int defaultPort;
        const char* logText;
    } blueprint[] = {
        {"kovo_gui.enginePort", 10083, "Engine port is"},
        {"kovo_gui.defaultPort", 10081, "GUI port is"},
        {"kovo_gui.securedPort", 10082, "SSL port is"},
        {"kovo_sc.network.tcp_port_remote", 10060, "SC TCP Remote port is"},
        {"kovo_sc.network.tcp_port_local", 10062, "SC TCP Local port is"},
        {"kovo_sc.ha.udp_port", 10070, "SC UDP port is"},
        {"kovo_sc.message_server_port", 10061, "SC Message port is"},
    };
    for (const auto& directive : blueprint) {
        const int port = getPortFromDatabase(QString::fromLatin1(directive.name), directive.defaultPort);
        _ports.insert(port);
        KDebug::create(NCA_LOG, KDebug::KDBG2) << directive.logText << port;
    }

    KScanDir settings(NCA_LOG);
    settings.addFile(QStringLiteral("%1/kovo_database.ini").arg(info->getEtc()));
    settings.scan();
    // Without a configured port the usual MySQL port is reserved.
    const int databasePort = settings.getInt(QStringLiteral("kovo.database.port"), 3306);
    _ports.insert(databasePort);
    KDebug::create(NCA_LOG, KDebug::KDBG2) << "Database port is" << databasePort;

    addJobQueuePort();
}

NCAPortValidator::~NCAPortValidator() = default;

void NCAPortValidator::addJobQueuePort()
{
    try {
        const NCADirectiveLoader::Directive directive =
            _directives->loadDirective(_conn, QStringLiteral("kovo_jobqueue.default_binding"),
                                       NCADirectiveLoader::KOVO_EXTENSIONS, QString(), QString());
        if (directive.name.isEmpty())
            return;
        // The value on disk goes before the one in memory.
        QString binding = directive.diskValue.isEmpty() ? directive.memoryValue : directive.diskValue;
        const QString scheme = QStringLiteral("tcp://");
        if (!binding.startsWith(scheme))
            return;
        binding = binding.mid(scheme.size());
        // The port follows the last colon, so a bracketed IPv6 address keeps its own.
        const int colon = binding.lastIndexOf(QLatin1Char(':'));
        if (colon < 0)
            return;
        const int port = binding.mid(colon + 1).toInt();
        _ports.insert(port);
        KDebug::create(NCA_LOG, KDebug::KDBG2) << "JQ port is" << port;
    } catch (KException&) {
        // No job-queue port is reserved when the binding cannot be read.
    }
}

bool NCAPortValidator::isValid(int port) const
{
    return _ports.count(port) == 0;
}

int NCAPortValidator::getPortFromDatabase(const QString& name, int defaultPort) const
{
    try {
        const NCADirectiveLoader::Directive directive =
            _directives->loadDirective(_conn, name, NCADirectiveLoader::KOVO_COMMON, QString(), QString());
        // An empty name means that the directive was not found.
        if (directive.name.isEmpty())
            return defaultPort;
        return directive.diskValue.toInt();
    } catch (KException& e) {
        KDebug::create(NCA_LOG, KDebug::KERROR)
            << "Error while loading directive" << name << "from the database." << e.what();
        return defaultPort;
    }
}
