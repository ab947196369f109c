/*
 * Reads nginx server blocks by matching token sequences against the rules set up in the
 * constructor and calling one handler per match. The handlers share the brace depth, the depth at
 * which the open server block began and the current host. onVhost starts a record, the name, root
 * and listen handlers fill it, and the brace that brings the depth back to the block's start
 * completes it and hands it to closeVhost. Because of this, the depth has to be counted exactly.
 */
#include "NCANginxConfParser.h"

#include "KException.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>

typedef NCAWebServerConfToken T;

NCANginxConfParser::NCANginxConfParser(const QString& configFile, const QString& installDir,
                                       const QString& vhostsDir, KDebug::StreamId log)
    : NCAWebServerParser(configFile, installDir, vhostsDir, log), serverDepth(-1)
{
    addRule({T::kInclude, T::kWord, T::kSemicolon}, &NCAWebServerParser::onInclude, false);
    addRule({T::kVhostOpen, T::kCurlyOpen}, handler(&NCANginxConfParser::onVhost), false);
    addRule({T::kServerName, T::kWord, T::kSemicolon}, handler(&NCANginxConfParser::onServerName), true);
    addRule({T::kServerName, T::kIpAddress, T::kSemicolon}, handler(&NCANginxConfParser::onServerName), true);
    addRule({T::kDocumentRoot, T::kWord, T::kSemicolon}, handler(&NCANginxConfParser::onRoot), false);
    addRule({T::kListen, T::kIpAddress, T::kPort, T::kSemicolon}, handler(&NCANginxConfParser::onListenIpAndPort),
            false);
    addRule({T::kListen, T::kWord, T::kDefaultServer, T::kSemicolon},
            handler(&NCANginxConfParser::onListenPortDefaultServer), false);
    addRule({T::kListen, T::kIpAddress, T::kSemicolon}, handler(&NCANginxConfParser::onListenIp), false);
    addRule({T::kListen, T::kWord, T::kSemicolon}, handler(&NCANginxConfParser::onListenPort), false);
    addRule({T::kCurlyClosed}, handler(&NCANginxConfParser::onCurlyClosed), false);
    addRule({T::kLocation, T::kSlash, T::kCurlyOpen}, handler(&NCANginxConfParser::onRootLocation), false);
    // Each rule that takes in an opening brace must raise the depth once, here or in the server
    // and root-location handlers. Each closing brace goes through onCurlyClosed, which lowers it
    // again.
    addRule({T::kCurlyOpen}, handler(&NCANginxConfParser::onCurlyOpen), false);
    addRule({T::kSslEngine, T::kWord, T::kSemicolon}, &NCAWebServerParser::onSSLEngine, false);
    addRule({T::kSslCertificateFile, T::kWord, T::kSemicolon}, &NCAWebServerParser::onSSLCrtFile, false);
    addRule({T::kSslCertificateKeyFile, T::kWord, T::kSemicolon}, &NCAWebServerParser::onSSLCrtKeyFile, false);
}

NCANginxConfParser::~NCANginxConfParser() = default;

NCAVhost::Binding& NCANginxConfParser::firstBinding()
{
    // The returned reference points into the list, so it must not be kept across a change of the
    // bindings.
    if (currentVhost->bindings.isEmpty())
        currentVhost->bindings.append(NCAVhost::Binding());
    return currentVhost->bindings[0];
}

void NCANginxConfParser::onVhost(const std::vector<NCAWebServerConfToken>&)
{
    QSharedPointer<NCAVhost> vhost(new NCAVhost(log, NCAVhost::VHOST_TYPE_CONFIG_FILE));
    vhost->CONFIG_FILE = QDir::toNativeSeparators(currentBuffer->path);
    // The test compares the beginning of the path as text, so it comes after the conversion to
    // native separators.
    vhost->OWNER = vhost->CONFIG_FILE.startsWith(vhostsDir) ? NCAVhost::OWNER_KOVO : NCAVhost::OWNER_USER;
    // A current host that differs from the default one means that a block is still open. Only
    // STRICT_SYNTAX turns this into an error.
    if (!currentVhost->sameAs(defaultVhost) && has(STRICT_SYNTAX))
        throw KException(QStringLiteral("Found nested vhost (%1:%2)")
                             .arg(currentBuffer->path, QString::number(currentBuffer->lineCounter)));
    vhost->IS_DEFAULT = currentBuffer->fileName == QLatin1String("default.conf")
                        || currentBuffer->fileName == QLatin1String("default");
    currentVhost = vhost;
    // nginx uses port 80 for a block without a listen statement. A listen handler overwrites this
    // value later.
    firstBinding().PORT = 80;
    // Stored before the increment. For a server inside an http block, serverDepth is 1 and the
    // block's own statements stand at depth 2. A location raises that to 3 and back to 2, and the
    // brace that returns to 1 ends the server.
    serverDepth = depth;
    ++depth;
}

void NCANginxConfParser::onServerName(const std::vector<NCAWebServerConfToken>& tokens)
{
    // The first server name wins and later ones are ignored.
    if (!currentVhost->NAME.isEmpty())
        return;
    static const QRegularExpression ipv4(QStringLiteral("([\\d]+\\.[\\d]+\\.[\\d]+\\.[\\d]+)[ \\t]*(:[ \\t]*[0-9]+)?"));
    QString name = tokens.at(1).strippedText(0);
    const QRegularExpressionMatch v4 = ipv4.match(name);
    if (v4.hasMatch()) {
        name = v4.captured(1);
    } else {
        const int colon = name.lastIndexOf(QLatin1Char(':'));
        if (colon >= 0)
            name = name.left(colon);
    }
    name = name.toLower();
    currentVhost->NAME = name;
    firstBinding().HOSTNAME = name;
}

void NCANginxConfParser::onRoot(const std::vector<NCAWebServerConfToken>& tokens)
{
    // A root counts directly inside the server block or anywhere within "location /". Roots of
    // other locations would replace the site's own folder.
    if (depth != serverDepth + 1 && !inRootLocation)
        return;
    QString path = tokens.at(1).strippedText(0);
    if (!has(KEEP_DOCROOT_AS_WRITTEN))
        path = QDir::toNativeSeparators(path);
    currentVhost->setDocumentRoot(path);
}

void NCANginxConfParser::onRootLocation(const std::vector<NCAWebServerConfToken>&)
{
    ++depth;
    // Stored after the increment, so the location has ended as soon as the depth falls below this
    // value.
    rootLocationDepth = depth;
    inRootLocation = true;
}

void NCANginxConfParser::onCurlyOpen(const std::vector<NCAWebServerConfToken>&)
{
    ++depth;
}

void NCANginxConfParser::onCurlyClosed(const std::vector<NCAWebServerConfToken>&)
{
    // The depth must fall first, since both tests below compare the depth outside the closed
    // block.
    decDepth();
    if (depth < rootLocationDepth)
        inRootLocation = false;
    if (serverDepth == -1 || serverDepth != depth)
        return;
    serverDepth = -1;
    NCAVhost::Binding& binding = firstBinding();
    if (binding.ADDRESS.isEmpty())
        binding.ADDRESS = QStringLiteral("127.0.0.1");
    if (currentVhost->NAME.isEmpty() && !has(NO_NAME_FROM_ADDRESS))
        currentVhost->NAME = binding.ADDRESS;
    closeVhost();
}

void NCANginxConfParser::onListenPort(const std::vector<NCAWebServerConfToken>& tokens)
{
    // "*:8080" sets address and port, while "8080" sets the port and leaves the address alone. All
    // listen handlers write to the same first binding, so the last statement decides.
    static const QRegularExpression anyAddress(QStringLiteral("(\\*):([\\d]+)"));
    const QString text = tokens.at(1).strippedText(0);
    NCAVhost::Binding& binding = firstBinding();
    const QRegularExpressionMatch match = anyAddress.match(text);
    if (match.hasMatch()) {
        binding.PORT = match.captured(2).toInt();
        binding.ADDRESS = match.captured(1);
    } else if (text == QLatin1String("*")) {
        binding.PORT = 0;
        binding.ADDRESS = QStringLiteral("*");
    } else {
        binding.PORT = text.toInt();
    }
}

void NCANginxConfParser::onListenPortDefaultServer(const std::vector<NCAWebServerConfToken>& tokens)
{
    onListenPort(tokens);
}

void NCANginxConfParser::onListenIp(const std::vector<NCAWebServerConfToken>& tokens)
{
    NCAVhost::Binding& binding = firstBinding();
    binding.ADDRESS = tokens.at(1).strippedText(0);
    // The statement names no port, so the default host's port is used, which is -1 when that host
    // has no binding.
    binding.PORT = defaultVhost->getDefaultPort();
}

void NCANginxConfParser::onListenIpAndPort(const std::vector<NCAWebServerConfToken>& tokens)
{
    NCAVhost::Binding& binding = firstBinding();
    binding.ADDRESS = tokens.at(1).strippedText(0);
    binding.PORT = tokens.at(2).strippedText(0).toInt();
}
