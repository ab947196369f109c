#ifndef NCAWEBSERVERPARSER_H
#define NCAWEBSERVERPARSER_H

#include "KDebug.h"
#include "NCAFileBuffer.h"
#include "NCAVhost.h"
#include "NCAWebServerConfRule.h"
#include "NCAWebServerConfToken.h"

#include <QtCore/QList>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

#include <deque>
#include <list>
#include <set>
#include <vector>

class KovoServerInfo;
class NCAWebServerConfInputs;

/// Reads a web server's configuration through all its includes and turns its
/// virtual-host blocks into records: a stack of open files, the next
/// statement of the top one as typed tokens, and the first registered rule
/// whose types fit the statement's end. The Apache and nginx parsers register
/// their rules and handlers; includes, SSL directives and the file checks
/// live here. One parser, one `parse`, one thread.
class NCAWebServerParser
{
public:
    enum ParseFlags : unsigned long
    {
        CHECK_FILES_READABLE = 0x001,
        CHECK_FILES_EXIST = 0x002,
        STRICT_SYNTAX = 0x004,
        NO_NAME_FROM_ADDRESS = 0x008,
        INCLUDE_INTERNAL_VHOSTS = 0x010,
        CHECK_SSL_FILES = 0x020,
        SKIP_FILE_CHECKS = 0x040,
        KEEP_DOCROOT_AS_WRITTEN = 0x080,
        CHECK_DIRS_EXIST = 0x100
    };

    typedef NCAWebServerConfRule::Handler Handler;

    /// An Apache or nginx parser by the installation's web-server type.
    static QSharedPointer<NCAWebServerParser> createParser(const QString& configFile, const KovoServerInfo* info,
                                                           KDebug::StreamId log, const QString& baseDir);

    virtual void pushBuffer(const QString& path);
    virtual void popBuffer();
    /// 1 for nginx statements, 2 for Apache lines.
    virtual int parserType() const = 0;
    virtual ~NCAWebServerParser();
    virtual void parse(unsigned long parseFlags);
    virtual void onInclude(const std::vector<NCAWebServerConfToken>& tokens);

    void addRule(const QList<NCAWebServerConfToken::kTokenType>& types, Handler handler, bool normalize);
    void setBaseDir(const QString& dir);
    void decDepth();

    void onSSLEngine(const std::vector<NCAWebServerConfToken>& tokens);
    void onSSLCrtFile(const std::vector<NCAWebServerConfToken>& tokens);
    void onSSLCrtKeyFile(const std::vector<NCAWebServerConfToken>& tokens);
    void onSSLCrtChainFile(const std::vector<NCAWebServerConfToken>& tokens);
    void onSSLAppName(const std::vector<NCAWebServerConfToken>& tokens);

    void checkFileExistance(const QString& path, const QString& context, bool mandatory);
    void checkDirExists(const QString& dir, const QString& context);
    void checkFileOpenForRead(const QString& path, const QString& context);

    KDebug::StreamId log;
    QString configFile;
    QString installDir;
    QString vhostsDir;
    NCAFileBuffer* currentBuffer;
    std::set<QString> openFiles;
    std::deque<NCAFileBuffer> buffers;
    std::vector<NCAWebServerConfRule*> rules;
    QSharedPointer<NCAVhost> currentVhost;
    NCAVhost::List vhosts;
    QSharedPointer<NCAVhost> defaultVhost;
    QString baseDir;
    std::set<QString> installIncludeDirs;
    int depth;
    unsigned long flags;
    int rootLocationDepth;
    bool inRootLocation;
    /// Where the parse notes each file and directory it reads, when set.
    NCAWebServerConfInputs* inputs;
    /// Warnings and errors the parse has logged.
    int reportedProblems;

protected:
    NCAWebServerParser(const QString& configFile, const QString& installDir, const QString& vhostsDir,
                       KDebug::StreamId log);

    /// " (file:line)" of the directive being handled.
    QString position() const;
    bool has(unsigned long flag) const { return (flags & flag) != 0; }
    /// A text as stored after a round trip through the local 8-bit encoding.
    static QString localText(const QString& text);
    /// Ends the block being read: a product-owned host takes its file's text,
    /// the host is kept unless it is internal and internal ones are not asked
    /// for, and reading goes on in the default record.
    void closeVhost();
    /// A subclass's member as a rule handler.
    template <typename F> static Handler handler(F function) { return static_cast<Handler>(function); }

private:
    NCAWebServerParser(const NCAWebServerParser&) = delete;
    NCAWebServerParser& operator=(const NCAWebServerParser&) = delete;

    void checkCertificate(const QString& path, const QString& context, bool readable);

    /// The open-file key of each buffer on the stack, in stack order.
    std::deque<QString> _openKeys;
};

#endif // NCAWEBSERVERPARSER_H
