/*
 * Drives the parsing of a web server configuration: statements come from a stack of open files,
 * are matched against token rules, and the handler of the matching rule fills the current virtual
 * host. An include handler pushes files onto the stack, so their statements are read next and the
 * including file goes on once they are popped. Finished hosts collect in vhosts, while directives
 * outside a host go to a default one. The flags given to parse() decide which files are checked
 * and which errors reach the caller; the others are logged and end the parse.
 */
#include "NCAWebServerParser.h"

#include "KFileNotFoundException.h"
#include "KFileOpenException.h"
#include "KGlobals.h"
#include "KPattern.h"
#include "KovoServerInfo.h"
#include "NCAApacheConfParser.h"
#include "NCANginxConfParser.h"
#include "NCAWebServerConfInputs.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace
{
// The include names of the files the system writes itself, found anywhere in
// an include's file name; compiled once.
bool isDefaultVhostFile(const QString& name)
{
    static const QRegularExpression pattern = KPattern::wildcardSearch(QStringLiteral("kovo-default-vhost-*.conf"));
    return pattern.match(name).hasMatch();
}

bool isManagedVhostFile(const QString& name)
{
    static const QRegularExpression pattern = KPattern::wildcardSearch(QStringLiteral("kovo_managed_vhost_*.conf"));
    return pattern.match(name).hasMatch();
}

/// The key under which a file on the stack is known: its canonical path, so
/// a file reached again through another spelling or a link is seen as open.
QString openFileKey(const QString& path)
{
    // Qt returns an empty canonical path for a file that does not exist, so the spelled path
    // stands in for it.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::toNativeSeparators(path) : canonical;
}
} // namespace

QSharedPointer<NCAWebServerParser> NCAWebServerParser::createParser(const QString& configFile,
                                                                    const KovoServerInfo* info, KDebug::StreamId log,
                                                                    const QString& baseDir)
{
    const QString type = info->getWebserver();
    if (type == QLatin1String("apache"))
        return QSharedPointer<NCAWebServerParser>(
            new NCAApacheConfParser(configFile, info->getRoot(), info->getSited(), log));
    if (type == QLatin1String("nginx")) {
        QSharedPointer<NCAWebServerParser> parser(
            new NCANginxConfParser(configFile, info->getRoot(), info->getSited(), log));
        // For /etc/nginx/nginx.conf without a base directory this gives /etc/nginx/. The Apache
        // branch sets none, and onInclude then starts from the directory of the including file.
        parser->setBaseDir(baseDir.isEmpty() ? QFileInfo(configFile).absolutePath() : baseDir);
        KDebug::create(log, KDebug::KDBG2) << "Nginx parser created. Base dir for relative paths is set to "
                                           << parser->baseDir;
        return parser;
    }
    throw KException(QStringLiteral("Don't know how to create parser for webserver %1").arg(type));
}

NCAWebServerParser::NCAWebServerParser(const QString& config, const QString& install, const QString& sited,
                                       KDebug::StreamId logStream)
    : log(logStream), configFile(config), installDir(QDir::toNativeSeparators(install)),
      vhostsDir(QDir::toNativeSeparators(sited)), currentBuffer(nullptr), depth(0), flags(0), rootLocationDepth(0),
      inRootLocation(false), inputs(nullptr), reportedProblems(0)
{
    // Handlers write through currentVhost without a null check, so it has to point to a host from
    // the start. This one takes the directives that stand outside any host block.
    defaultVhost.reset(new NCAVhost(log, NCAVhost::VHOST_TYPE_CONFIG_FILE));
    defaultVhost->NAME = QStringLiteral("__default__");
    NCAVhost::Binding binding;
    binding.PORT = 9999;
    defaultVhost->bindings.append(binding);
    currentVhost = defaultVhost;
    // Runs while inputs is still null, so the main file is not recorded here; a caller that tracks
    // inputs has to add it itself. If the file does not exist, the stack stays empty and parse()
    // returns at once.
    pushBuffer(configFile);
}

NCAWebServerParser::~NCAWebServerParser()
{
    // The parser owns its rules through plain pointers made in addRule.
    for (NCAWebServerConfRule* rule : rules)
        delete rule;
}

void NCAWebServerParser::addRule(const QList<NCAWebServerConfToken::kTokenType>& types, Handler handler,
                                 bool normalize)
{
    std::vector<NCAWebServerConfToken> pattern;
    // Matching compares types only, so the pattern's texts stay empty. The list needs at least one
    // type, because parse() reads the last one of every rule.
    for (NCAWebServerConfToken::kTokenType type : types)
        pattern.emplace_back(type, QString());
    // The order of registration counts: parse() runs the first rule that matches, so a longer
    // pattern has to be added before a shorter one with the same ending.
    rules.push_back(new NCAWebServerConfRule(pattern, this, handler, normalize));
}

void NCAWebServerParser::setBaseDir(const QString& dir)
{
    baseDir = QDir::toNativeSeparators(dir);
    // onInclude appends a relative directory directly to this value: "/etc/nginx/" and "conf.d"
    // give "/etc/nginx/conf.d", which would run together without the separator.
    if (!baseDir.endsWith(QDir::separator()))
        baseDir += QDir::separator();
}

void NCAWebServerParser::decDepth()
{
    // One opening brace takes depth to 1 and its closing brace back to 0; a further closing brace
    // gives -1 and throws. parse() passes that on under STRICT_SYNTAX and otherwise logs it and
    // stops.
    if (--depth < 0)
        throw KException(QStringLiteral("Missmatched closing curly brace at file %1, line %2")
                             .arg(currentBuffer ? currentBuffer->path : QString(),
                                  QString::number(currentBuffer ? currentBuffer->lineCounter : 0)));
}

QString NCAWebServerParser::position() const
{
    if (!currentBuffer)
        return QString();
    // The two-argument form of arg() replaces both markers in one pass, so a "%2" within the path
    // is left alone.
    return QStringLiteral(" (%1:%2)").arg(currentBuffer->path, QString::number(currentBuffer->lineCounter));
}

QString NCAWebServerParser::localText(const QString& text)
{
    // Encodes the text in the local 8-bit encoding and reads those bytes as UTF-8, which restores
    // UTF-8 text that had been decoded as local. Under a UTF-8 locale the text comes out the same.
    return QString::fromUtf8(text.toLocal8Bit());
}

// --- The include stack ------------------------------------------------------------------------

void NCAWebServerParser::pushBuffer(const QString& path)
{
    // Has to come before the early returns below, which would otherwise leave the path unrecorded.
    if (inputs)
        inputs->addFile(path);
    if (!QFileInfo::exists(path))
        return;
    const QString key = openFileKey(path);
    // Ends include cycles: when a.conf includes b.conf and b.conf includes a.conf, the second
    // a.conf is skipped. The key goes when the file is popped, so a file included twice in
    // succession, rather than within itself, is read twice.
    if (openFiles.count(key))
        return;
    NCAFileBuffer buffer(this, QDir::toNativeSeparators(path), log);
    if (!buffer.hasStream())
        return;
    // buffers, _openKeys and openFiles describe the same stack and have to change together, as
    // popBuffer() relies on the last key belonging to the last buffer. currentBuffer points into
    // the container and is therefore set again after every push and pop.
    buffers.push_back(buffer);
    _openKeys.push_back(key);
    openFiles.insert(key);
    currentBuffer = &buffers.back();
}

void NCAWebServerParser::popBuffer()
{
    if (!currentBuffer)
        return;
    // The key is needed for the erase, so it leaves the set before it leaves the stack.
    openFiles.erase(_openKeys.back());
    _openKeys.pop_back();
    buffers.pop_back();
    currentBuffer = buffers.empty() ? nullptr : &buffers.back();
}

// --- Parsing ----------------------------------------------------------------------------------

void NCAWebServerParser::parse(unsigned long parseFlags)
{
    flags = parseFlags;
    // Covers a main file that could not be opened, and a second call after a parse that ran to its
    // end: both leave vhosts as it is.
    if (buffers.empty())
        return;
    try {
        for (;;) {
            KDebug::create(log, KDebug::KDBG3) << "Current file is set to" << currentBuffer->path;
            for (;;) {
                // currentBuffer is looked up anew for each statement, because the handler of the
                // previous one may have pushed an included file on top.
                const std::vector<NCAWebServerConfToken> statement =
                    parserType() == 1 ? currentBuffer->nextNginxStatement() : currentBuffer->nextApacheConfLine();
                // An empty statement marks the end of this file, not of the parse; the outer loop
                // then pops it and goes on with the file below.
                if (statement.empty())
                    break;
                std::vector<NCAWebServerConfToken> normalized;
                bool haveNormalized = false;
                for (NCAWebServerConfRule* rule : rules) {
                    // Merging runs keeps the last token's type: a rule whose
                    // last type differs cannot match, merged or not.
                    if (rule->types.back().type() != statement.back().type())
                        continue;
                    // Normalized at most once per statement, and only when a rule that could match
                    // asks for it.
                    if (rule->normalize && !haveNormalized) {
                        normalized = NCAWebServerConfToken::normalize(statement);
                        haveNormalized = true;
                    }
                    const std::vector<NCAWebServerConfToken>& candidate = rule->normalize ? normalized : statement;
                    const size_t n = rule->types.size();
                    if (candidate.size() < n)
                        continue;
                    // Patterns are matched against the end of the statement. With five tokens and
                    // a pattern of two, the offset is 3 and tokens 3 and 4 are compared; what
                    // stands before them is ignored.
                    const size_t offset = candidate.size() - n;
                    bool match = true;
                    for (size_t i = 0; i < n && match; ++i)
                        match = candidate[offset + i].type() == rule->types[i].type();
                    if (!match)
                        continue;
                    // The handler gets only the matched tail, so its indexes follow the rule's
                    // pattern: at(0) is the pattern's first token, however long the statement was.
                    const std::vector<NCAWebServerConfToken> matched(candidate.begin() + long(offset),
                                                                     candidate.end());
                    // Through locals: GCC's undefined-behaviour instrumentation
                    // of "(a->b->*a->c)(...)" reads a stale object pointer.
                    NCAWebServerParser* const target = rule->parser;
                    const Handler handler = rule->handler;
                    (target->*handler)(matched);
                    // At most one handler runs per statement, and a statement that matches no rule
                    // is passed over silently.
                    break;
                }
            }
            popBuffer();
            if (buffers.empty())
                return;
        }
    } catch (KFileNotFoundException& e) {
        if (has(CHECK_FILES_EXIST) || has(CHECK_SSL_FILES))
            throw;
        // The try block encloses both loops, so the parse ends here even when the error is only
        // logged. Hosts closed before it stay in vhosts, and the count tells NCAWebServerConfCache
        // not to keep the result.
        ++reportedProblems;
        KDebug::create(log, KDebug::KERROR) << "Configuration parser error:" << e.what();
    } catch (KFileOpenException& e) {
        if (has(CHECK_FILES_READABLE))
            throw;
        ++reportedProblems;
        KDebug::create(log, KDebug::KERROR) << "Configuration parser error:" << e.what();
    } catch (KException& e) {
        if (has(STRICT_SYNTAX))
            throw;
        ++reportedProblems;
        KDebug::create(log, KDebug::KERROR) << "Configuration parser error:" << e.what();
    }
}

// --- Handlers ---------------------------------------------------------------------------------

void NCAWebServerParser::closeVhost()
{
    if (currentVhost->OWNER == NCAVhost::OWNER_KOVO)
        currentVhost->setTextFromFile(currentVhost->CONFIG_FILE);
    // The default host is not added here, nor are the product's internal hosts unless the caller
    // asked for them.
    if (!currentVhost->isKovoInternalVhost() || has(INCLUDE_INTERNAL_VHOSTS))
        vhosts.push_back(currentVhost);
    // vhosts shares the finished object, so a directive after the block would still change it if
    // currentVhost were not moved away.
    currentVhost = defaultVhost;
}

void NCAWebServerParser::onInclude(const std::vector<NCAWebServerConfToken>& tokens)
{
    QString argument = tokens.at(1).strippedText(0);
    KDebug::create(log, KDebug::KDBG3) << "onInclude called for:" << argument;
    // With one kind of slash, the search for the last separator below also works for paths written
    // with backslashes.
    argument.replace(QLatin1Char('\\'), QLatin1Char('/'));

    QString workingDir =
        baseDir.isEmpty() ? QFileInfo(currentBuffer->path).absolutePath() + QDir::separator() : baseDir;
    KDebug::create(log, KDebug::KDBG3) << "Current working directory is set to:" << workingDir;

    QString pattern = argument;
    const int slash = argument.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0) {
        const QString dirPart = slash == 0 ? QStringLiteral("/") : argument.left(slash);
        pattern = argument.mid(slash + 1);
        workingDir = QDir::isRelativePath(dirPart) ? workingDir + dirPart : dirPart;
        workingDir = QDir::toNativeSeparators(workingDir);
        if (workingDir.startsWith(installDir))
            installIncludeDirs.insert(workingDir);
    }
    // An argument that ends in a slash, such as "conf.d/", leaves no name and takes in the whole
    // directory.
    if (pattern.isEmpty())
        pattern = QStringLiteral("*");
    KDebug::create(log, KDebug::KDBG3) << "New working directory is set to:" << workingDir
                                       << ". Match pattern is:" << pattern;

    if (pattern.contains(QLatin1Char('*')) || pattern.contains(QLatin1Char('?'))) {
        // Comes before the listing so that a missing directory is reported when the flags ask for
        // it, instead of passing for one without matches.
        checkDirExists(workingDir, QStringLiteral("onInclude"));
        // The listing descends into subdirectories, but only names found in
        // this directory itself are read.
        if (inputs)
            inputs->addDirectory(workingDir);
        KGlobals::Set_t names;
        KGlobals::glob(workingDir, names, pattern, false, false, false);
        // Each file goes on top of the one before: the last name is read first.
        for (const QString& name : names) {
            const QString candidate = KGlobals::toNativePath(workingDir + QDir::separator() + name);
            KDebug::create(log, KDebug::KDBG3) << "Found file:" << candidate;
            if (QFileInfo::exists(candidate))
                pushBuffer(candidate);
        }
    } else {
        const QString target = KGlobals::toNativePath(workingDir + QDir::separator() + pattern);
        // The name of the included file marks the host that includes it, which is why this acts on
        // currentVhost before the file is read. A default host counts as managed too, whichever
        // file it includes next. Names found through a wildcard do not mark the host.
        if (isDefaultVhostFile(pattern))
            currentVhost->IS_DEFAULT = true;
        if (currentVhost->IS_DEFAULT || isManagedVhostFile(pattern))
            currentVhost->OWNER = NCAVhost::OWNER_MANAGED;
        KDebug::create(log, KDebug::KDBG3) << "Found file:" << target;
        // pushBuffer() passes over a missing file without a word, so the checks that may throw
        // have to run first.
        checkFileExistance(target, QStringLiteral("onInclude"), false);
        checkFileOpenForRead(target, QStringLiteral("onInclude"));
        // A missing file counts too (pushBuffer records it): its appearance
        // changes the parse.
        pushBuffer(target);
    }
    KDebug::create(log, KDebug::KDBG3) << "Current file is set to" << (currentBuffer ? currentBuffer->path : QString());
}

void NCAWebServerParser::onSSLEngine(const std::vector<NCAWebServerConfToken>& tokens)
{
    currentVhost->IS_SSL = tokens.at(1).strippedText(0) == QLatin1String("on") ? 1 : 0;
}

void NCAWebServerParser::onSSLAppName(const std::vector<NCAWebServerConfToken>& tokens)
{
    currentVhost->SSL_APP_NAME = tokens.at(1).strippedText(0);
}

void NCAWebServerParser::checkCertificate(const QString& path, const QString& context, bool readable)
{
    if (!has(CHECK_SSL_FILES))
        return;
    if (QDir::isRelativePath(path)) {
        // Passed as mandatory, so that CHECK_SSL_FILES alone is enough for a missing file to
        // throw; CHECK_FILES_EXIST is not needed.
        checkFileExistance(KGlobals::toNativePath(baseDir + QDir::separator() + path), context, true);
    } else {
        const QFileInfo info(path);
        checkDirExists(info.absolutePath(), context);
        // In a directory this process cannot enter, a file that is there would look missing, so
        // its existence is tested only where the answer means something.
        if (KGlobals::canEnterDirectory(info))
            checkFileExistance(path, context, true);
    }
    if (readable) {
        checkFileExistance(path, context, false);
        checkFileOpenForRead(path, context);
    }
}

void NCAWebServerParser::onSSLCrtFile(const std::vector<NCAWebServerConfToken>& tokens)
{
    const QString path = tokens.at(1).strippedText(0);
    // The check runs before the assignment, so a throw leaves the host's field as it was. The path
    // is stored as written, without resolving a relative one.
    checkCertificate(path, QStringLiteral("SSLCertificateFile"), true);
    currentVhost->CRT_FILE = path;
}

void NCAWebServerParser::onSSLCrtChainFile(const std::vector<NCAWebServerConfToken>& tokens)
{
    const QString path = tokens.at(1).strippedText(0);
    checkCertificate(path, QStringLiteral("SSLCertificateChainFile"), true);
    currentVhost->CRT_CHAIN_FILE = path;
}

void NCAWebServerParser::onSSLCrtKeyFile(const std::vector<NCAWebServerConfToken>& tokens)
{
    const QString path = tokens.at(1).strippedText(0);
    // The key is checked for existence only: false skips the test that it can be opened for
    // reading, which the certificate and the chain file get.
    checkCertificate(path, QStringLiteral("SSLCertificateKeyFile"), false);
    currentVhost->CRT_KEY_FILE = path;
}

// --- Checks -----------------------------------------------------------------------------------

void NCAWebServerParser::checkFileExistance(const QString& path, const QString& context, bool mandatory)
{
    // SKIP_FILE_CHECKS wins over everything, even a mandatory check. With CHECK_SSL_FILES as the
    // only flag, a missing certificate (mandatory) throws, while a missing include (not mandatory)
    // returns here.
    if (has(SKIP_FILE_CHECKS) || (!mandatory && !has(CHECK_FILES_EXIST)))
        return;
    if (!QFileInfo::exists(path))
        throw KFileNotFoundException(path, QStringLiteral("%1 File not found. %2. %3").arg(context, path, position()));
}

void NCAWebServerParser::checkDirExists(const QString& dir, const QString& context)
{
    // Either of the two flags turns this on, unlike the file check, which CHECK_DIRS_EXIST does
    // not affect.
    if (has(SKIP_FILE_CHECKS) || !(has(CHECK_FILES_EXIST) || has(CHECK_DIRS_EXIST)))
        return;
    // A path that exists but is not a directory fails as well.
    if (!QFileInfo(dir).isDir())
        throw KFileNotFoundException(dir,
                                     QStringLiteral("%1 directory not found. %2. %3").arg(context, dir, position()));
}

void NCAWebServerParser::checkFileOpenForRead(const QString& path, const QString& context)
{
    // A missing file is not reported here, since that is the task of checkFileExistance() and its
    // own flags.
    if (has(SKIP_FILE_CHECKS) || !has(CHECK_FILES_READABLE) || !QFileInfo::exists(path))
        return;
    QFile file(path);
    // Opens the file for real, so whatever stops a read, not just the permission bits, shows up
    // with the system's error text. The QFile closes it on leaving the function.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw KFileOpenException(path, QStringLiteral("%1. Failed to open file '%2' for read. %3. %4")
                                           .arg(context, path, file.errorString(), position()));
}
