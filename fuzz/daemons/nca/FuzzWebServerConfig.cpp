// Web-server configuration files written by people: the tokenizer's Apache
// and nginx readers and both parsers under several parse flags. The input is
// the main configuration file and, so that includes find something, also a
// file in conf.d and a file named "default". Whatever the bytes, a reader
// ends, a parse ends with its records or a KException, and every record
// carries a binding.
#include "KException.h"
#include "NCAApacheConfParser.h"
#include "NCAFileBuffer.h"
#include "NCANginxConfParser.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
QTemporaryDir* sandbox = nullptr;

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "configuration reader fault: %s\n", what);
        std::abort();
    }
}

// Includes stay inside the sandbox (a configuration may name any directory,
// and a wildcard include walks it; a relative ServerRoot would be taken from
// the working directory), and their number is bounded: files that include
// each other by wildcard are read again along every path.
template <typename Base> class Confined : public Base
{
public:
    Confined(const QString& config)
        : Base(config, sandbox->filePath(QStringLiteral("kovo")), sandbox->filePath(QStringLiteral("kovo/etc/sites.d")),
               KDebug::DEVNULL)
    {
    }

    void onInclude(const std::vector<NCAWebServerConfToken>& tokens) override
    {
        QString argument = tokens.at(1).strippedText(0);
        argument.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QString& base = this->baseDir;
        if (++_includes > 64 || argument.startsWith(QLatin1Char('/')) || argument.contains(QLatin1String(".."))
            || base.contains(QLatin1String("..")) || (!base.isEmpty() && !base.startsWith(sandbox->path())))
            return;
        Base::onInclude(tokens);
    }

private:
    int _includes = 0;
};

void readAll(NCAWebServerParser& owner, const QString& path, size_t size, bool nginx)
{
    NCAFileBuffer buffer(&owner, path, KDebug::DEVNULL);
    // Every statement consumes input, so the reader ends within size + 1 calls.
    for (size_t calls = 0;; ++calls) {
        check(calls <= size + 1, "reader does not end");
        const std::vector<NCAWebServerConfToken> tokens =
            nginx ? buffer.nextNginxStatement() : buffer.nextApacheConfLine();
        if (tokens.empty())
            break;
        for (const NCAWebServerConfToken& token : tokens)
            check(token.size() == 1 && token.type() >= 1 && token.type() <= 26, "token out of range");
    }
    check((nginx ? buffer.nextNginxStatement() : buffer.nextApacheConfLine()).empty(), "reader restarts");
}

template <typename Parser> void parseAll(const QString& config, unsigned long flags, bool nginx)
{
    Confined<Parser> parser(config);
    if (nginx)
        parser.setBaseDir(sandbox->path());
    try {
        parser.parse(flags);
    } catch (KException&) {
        // The flags ask for these: the parse ended and says why.
    }
    for (const QSharedPointer<NCAVhost>& vhost : parser.vhosts) {
        check(!vhost.isNull(), "null record");
        check(nginx ? vhost->bindings.size() == 1 : !vhost->bindings.isEmpty(), "record without its binding");
        vhost->getUniqueName();
        vhost->toString(false);
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Removed when the program ends.
    static QTemporaryDir scratch;
    sandbox = &scratch;
    QDir(sandbox->path()).mkpath(QStringLiteral("conf.d"));
    QDir(sandbox->path()).mkpath(QStringLiteral("kovo/etc/sites.d"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    const QString main = sandbox->filePath(QStringLiteral("main.conf"));
    for (const QString& path : {main, sandbox->filePath(QStringLiteral("conf.d/a.conf")),
                                sandbox->filePath(QStringLiteral("kovo/etc/sites.d/default"))}) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            std::abort();
    }

    NCAApacheConfParser owner(QString(), QString(), QString(), KDebug::DEVNULL);
    readAll(owner, main, size, false);
    readAll(owner, main, size, true);

    typedef NCAWebServerParser P;
    const unsigned long flagSets[] = {
        0,
        P::CHECK_FILES_READABLE | P::CHECK_FILES_EXIST | P::CHECK_SSL_FILES | P::STRICT_SYNTAX,
        P::SKIP_FILE_CHECKS | P::NO_NAME_FROM_ADDRESS | P::INCLUDE_INTERNAL_VHOSTS | P::KEEP_DOCROOT_AS_WRITTEN,
        P::CHECK_DIRS_EXIST | P::CHECK_SSL_FILES,
    };
    for (unsigned long flags : flagSets) {
        parseAll<NCAApacheConfParser>(main, flags, false);
        parseAll<NCANginxConfParser>(main, flags, true);
    }
    return 0;
}
