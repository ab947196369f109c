/*
 * Turns the rule tables into one XML document and puts it in place of the rules file. The document
 * is first joined as plain text from request rules and response rules, then read back token by
 * token, which both indents it and proves it well formed. The file writer works on a temporary
 * name beside the target and renames only when all bytes are on disk. An empty text from the
 * generator means failure and stops the writer before the rename.
 */
#include "PageCacheAppRules.h"

#include "KException.h"
#include "PageCacheRequestRule.h"
#include "PageCacheResponseRule.h"

#include <QtCore/QFile>
#include <QtCore/QTextStream>
#include <QtCore/QThread>
#include <QtCore/QXmlStreamReader>
#include <QtCore/QXmlStreamWriter>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

QString PageCacheAppRules::generateRulesXmlFromDb(KDbConnectionPtr connection, const QString&, KDebug::StreamId log)
{
    QString document;
    try {
        QTextStream stream(&document);
        stream.setCodec("UTF-8");
        stream << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cache_settings><dont_cache/><cache>";
        PageCacheRequestRule::rulesToXmlStream(connection, stream, log);
        for (const PageCacheResponseRule& rule : PageCacheResponseRule::loadAllRules(connection, log))
            stream << rule.toXml();
        stream << "</cache></cache_settings>";
        // The stream buffers its output; without the flush `document` could lack its end when the
        // reader below starts.
        stream.flush();
    } catch (const KException& e) {
        KLOG(log, KDebug::KERROR) << "NCATask::doUpdatePageCacheRules: " << e.what();
        return QString();
    }
    QString result;
    QXmlStreamReader reader(document);
    QXmlStreamWriter writer(&result);
    writer.setAutoFormatting(true);
    writer.setAutoFormattingIndent(4);
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.hasError())
            break;
        // Blank tokens are dropped because the writer adds its own line breaks and indents; kept
        // ones would mix with these.
        if (reader.isWhitespace())
            continue;
        writer.writeCurrentToken(reader);
    }
    if (reader.hasError()) {
        // Every piece was checked or escaped; this would be our own fault.
        KLOG(log, KDebug::KERROR) << "NCATask::doUpdatePageCacheRules: " << reader.errorString();
        return QString();
    }
    return result;
}

QString PageCacheAppRules::writeRulesXmlFileFromDb(KDbConnectionPtr connection, const QString& installDir,
                                                   KDebug::StreamId log)
{
    const QString target = installDir + QStringLiteral("/etc/pagecache_rules.xml");
    // The temporary file shares the target's directory because rename() replaces in one step only
    // within one file system.
    const QString temporary = installDir + QStringLiteral("/etc/pagecache_rules.xml.new");
    QFile file(temporary);
    // Ten tries with nine pauses of 500 ms: a file that never opens costs about 4.5 seconds, and
    // the tables are not read at all.
    for (int attempt = 1; attempt <= 10; ++attempt) {
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            break;
        KLOG(log, KDebug::KDBG3) << "Unable to open:" << temporary << "." << file.errorString() << ". Retrying...";
        if (attempt < 10)
            QThread::msleep(500);
    }
    if (!file.isOpen()) {
        KLOG(log, KDebug::KERROR) << "Unable to open" << temporary << "." << file.errorString();
        return QString();
    }
    const QString text = generateRulesXmlFromDb(connection, installDir, log);
    // A valid document holds at least its root element, so empty text can only mean failure. The
    // temporary file is removed and the rules in use stay untouched.
    if (text.isEmpty()) {
        file.close();
        QFile::remove(temporary);
        return QString();
    }
    KLOG(log, KDebug::KDBG1) << "New page cache rules file:";
    KLOG(log, KDebug::KDBG1) << text;
    const QByteArray bytes = text.toUtf8();
    // The whole text reaches the disk before the name changes: a worker that
    // opens the rules file reads either the old one or all of the new one.
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fsync(file.handle()) != 0) {
        // Read before close(), which resets the error string.
        const QString reason = file.errorString();
        file.close();
        QFile::remove(temporary);
        throw KException(QStringLiteral("Cannot write new page cache rules file. %1").arg(reason));
    }
    file.close();
    QString reason;
    // Nine pauses of one second lie between the ten tries; the exception carries the reason of the
    // last one.
    for (int attempt = 1; attempt <= 10; ++attempt) {
        // rename() replaces the old file in one step; it is never removed first.
        if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) == 0)
            return temporary;
        reason = QString::fromLocal8Bit(std::strerror(errno));
        if (attempt < 10)
            QThread::sleep(1);
    }
    throw KException(QStringLiteral("Cannot write new page cache rules file. %1").arg(reason));
}
