/*
 * Teaches the base parser the Apache directives and turns each VirtualHost block into a host
 * record. The constructor maps token patterns to handlers, which write into currentVhost. An
 * opening tag makes a new record current, the directives after it fill that record, and the
 * closing tag completes it and calls closeVhost(). Outside a block, the values land in the default
 * record, whose document root serves blocks that name none.
 */
#include "NCAApacheConfParser.h"

#include "KException.h"
#include "KGlobals.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>

typedef NCAWebServerConfToken T;

NCAApacheConfParser::NCAApacheConfParser(const QString& configFile, const QString& installDir,
                                         const QString& vhostsDir, KDebug::StreamId log)
    : NCAWebServerParser(configFile, installDir, vhostsDir, log)
{
    // A pattern matches one token kind per position, so a directive whose argument may be bare or
    // quoted needs two rules. The handlers read that argument from tokens.at(1), as position 0 is
    // the directive itself.
    addRule({T::kInclude, T::kQuotedString}, &NCAWebServerParser::onInclude, false);
    addRule({T::kInclude, T::kWord}, &NCAWebServerParser::onInclude, false);
    addRule({T::kVhostOpen, T::kWord, T::kTagClose}, handler(&NCAApacheConfParser::onVhost), true);
    addRule({T::kVhostClose, T::kTagClose}, handler(&NCAApacheConfParser::onVhostClosed), false);
    addRule({T::kDocumentRoot, T::kQuotedString}, handler(&NCAApacheConfParser::onDocumentRoot), false);
    addRule({T::kDocumentRoot, T::kWord}, handler(&NCAApacheConfParser::onDocumentRoot), false);
    addRule({T::kServerName, T::kWord}, handler(&NCAApacheConfParser::onServerName), false);
    addRule({T::kServerName, T::kQuotedString}, handler(&NCAApacheConfParser::onServerName), false);
    addRule({T::kServerRoot, T::kWord}, handler(&NCAApacheConfParser::onServerRoot), false);
    addRule({T::kServerRoot, T::kQuotedString}, handler(&NCAApacheConfParser::onServerRoot), false);
    addRule({T::kSslEngine, T::kWord}, &NCAWebServerParser::onSSLEngine, false);
    addRule({T::kSslCertificateFile, T::kWord}, &NCAWebServerParser::onSSLCrtFile, false);
    addRule({T::kSslCertificateFile, T::kQuotedString}, &NCAWebServerParser::onSSLCrtFile, false);
    addRule({T::kSslCertificateKeyFile, T::kWord}, &NCAWebServerParser::onSSLCrtKeyFile, false);
    addRule({T::kSslCertificateKeyFile, T::kQuotedString}, &NCAWebServerParser::onSSLCrtKeyFile, false);
    addRule({T::kSslCertificateChainFile, T::kWord}, &NCAWebServerParser::onSSLCrtChainFile, false);
    addRule({T::kSslCertificateChainFile, T::kQuotedString}, &NCAWebServerParser::onSSLCrtChainFile, false);
    addRule({T::kSslAppName, T::kWord}, &NCAWebServerParser::onSSLAppName, false);
    addRule({T::kSslAppName, T::kQuotedString}, &NCAWebServerParser::onSSLAppName, false);

    // No block is open yet, so this names the main file as the source of the record that collects
    // server-wide values. It is skipped when there is no buffer or its stream is absent.
    if (currentBuffer && currentBuffer->hasStream())
        currentVhost->CONFIG_FILE = localText(currentBuffer->path);
}

NCAApacheConfParser::~NCAApacheConfParser() = default;

// Splits the address into host and port and makes a fresh record current. A nested block is an
// error only under STRICT_SYNTAX.
void NCAApacheConfParser::onVhost(const std::vector<NCAWebServerConfToken>& tokens)
{
    if (!currentVhost->sameAs(defaultVhost) && has(STRICT_SYNTAX))
        throw KException(QStringLiteral("Found nested vhost (%1:%2)")
                             .arg(currentBuffer->path, QString::number(currentBuffer->lineCounter)));

    // Only the first address of the line counts.
    const QString address = tokens.at(1).strippedText(0);
    QString hostText = address;
    QString portText;
    // An IPv6 address contains colons itself, so the port is looked for only after the closing
    // bracket: [2001:db8::1]:443 gives host 2001:db8::1 and port 443. The other branch cuts at the
    // first colon, so *:80 gives host * and port 80.
    if (address.startsWith(QLatin1Char('['))) {
        const int close = address.lastIndexOf(QLatin1Char(']'));
        if (close < 0) {
            // The problem is counted and currentVhost stays as it was, so no record is made for
            // this line.
            ++reportedProblems;
            KDebug::create(log, KDebug::KWARNING) << "Invalid VHOST address:" << address;
            return;
        }
        hostText = address.mid(1, close - 1);
        const int colon = address.indexOf(QLatin1Char(':'), close + 1);
        if (colon >= 0)
            portText = address.mid(colon + 1);
    } else {
        const int colon = address.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            hostText = address.left(colon);
            portText = address.mid(colon + 1);
        }
    }

    QSharedPointer<NCAVhost> vhost(new NCAVhost(log, NCAVhost::VHOST_TYPE_CONFIG_FILE));
    NCAVhost::Binding binding;
    // A missing or non-numeric port becomes 0, since toInt() returns 0 for text it cannot convert.
    binding.PORT = portText.toInt();
    binding.ADDRESS = localText(hostText);
    vhost->bindings.append(binding);
    vhost->sortBindings();
    // Ownership follows the file being read at this moment, which may be an included one, and not
    // the main configuration file.
    vhost->OWNER = QDir::toNativeSeparators(currentBuffer->path).startsWith(vhostsDir) ? NCAVhost::OWNER_KOVO
                                                                                        : NCAVhost::OWNER_USER;
    currentVhost = vhost;
}

void NCAApacheConfParser::onVhostClosed(const std::vector<NCAWebServerConfToken>&)
{
    // This compares the pointers, so a block whose contents happen to equal the default record
    // still counts as open.
    if (currentVhost == defaultVhost) {
        // A closing tag with no block open follows an opening line that was
        // rejected or is one too many: the default record is no host.
        const QString message = QStringLiteral("Found </VirtualHost> without an opening tag. %1:%2")
                                    .arg(currentBuffer->path, QString::number(currentBuffer->lineCounter));
        if (has(STRICT_SYNTAX))
            throw KException(message);
        ++reportedProblems;
        KDebug::create(log, KDebug::KWARNING) << message;
        return;
    }
    // The gaps are filled only at the end of the block, when its own directives have been seen and
    // can no longer supply the value.
    if (currentVhost->DOCUMENT_ROOT.isEmpty())
        currentVhost->DOCUMENT_ROOT = QDir::toNativeSeparators(defaultVhost->DOCUMENT_ROOT);
    currentVhost->CONFIG_FILE = localText(QDir::toNativeSeparators(currentBuffer->path));
    // With NO_NAME_FROM_ADDRESS set, a block without ServerName keeps an empty name.
    if (currentVhost->NAME.isEmpty() && !has(NO_NAME_FROM_ADDRESS))
        currentVhost->NAME = currentVhost->getDefaultAddress();
    closeVhost();
}

void NCAApacheConfParser::onServerName(const std::vector<NCAWebServerConfToken>& tokens)
{
    static const QRegularExpression scheme(QStringLiteral("([a-z]+)://"));
    static const QRegularExpression ipv4(QStringLiteral("([\\d]+\\.[\\d]+\\.[\\d]+\\.[\\d]+)[ \\t]*(:[ \\t]*[0-9]+)?"));
    static const QRegularExpression ipv6(QStringLiteral("(\\[a-f0-9:]+\\])[ \\t]*(:[ \\t]*[0-9]+)?"));

    QString value = tokens.at(1).strippedText(0);
    const QRegularExpressionMatch schemeMatch = scheme.match(value);
    if (schemeMatch.hasMatch())
        value = value.mid(schemeMatch.capturedLength());

    const QRegularExpressionMatch v4 = ipv4.match(value);
    if (v4.hasMatch()) {
        value = v4.captured(1);
    } else {
        const QRegularExpressionMatch v6 = ipv6.match(value);
        if (!v6.hasMatch()) {
            const int colon = value.lastIndexOf(QLatin1Char(':'));
            if (colon >= 0)
                value = value.left(colon);
        } else {
            value = v6.captured(1);
        }
    }
    value = localText(value.toLower());

    currentVhost->NAME = value;
    // Server-wide ServerName lines come without a VirtualHost address, so a binding may have to be
    // created before index 0 can be used.
    if (currentVhost->bindings.isEmpty())
        currentVhost->bindings.append(NCAVhost::Binding());
    currentVhost->bindings[0].HOSTNAME = value;
}

void NCAApacheConfParser::onDocumentRoot(const std::vector<NCAWebServerConfToken>& tokens)
{
    QString value = tokens.at(1).strippedText(0);
    if (!has(KEEP_DOCROOT_AS_WRITTEN))
        value = KGlobals::toNativePath(value);
    value = localText(value);
    // The first DocumentRoot read becomes the default one, even when it stands inside a block;
    // later ones change only the current record.
    if (defaultVhost->DOCUMENT_ROOT.isEmpty())
        defaultVhost->setDocumentRoot(value);
    currentVhost->setDocumentRoot(value);
}

void NCAApacheConfParser::onServerRoot(const std::vector<NCAWebServerConfToken>& tokens)
{
    // Apache takes relative paths from ServerRoot, hence its use as the parser's base directory.
    setBaseDir(tokens.at(1).strippedText(0));
}
