#ifndef NCAFILEBUFFER_H
#define NCAFILEBUFFER_H

#include "KDebug.h"
#include "NCAWebServerConfToken.h"

#include <QtCore/QChar>
#include <QtCore/QList>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>

#include <vector>

class NCAWebServerParser;

/// One configuration file being read: its content, read once, and the two
/// readers that turn it into token lists, one per Apache line or nginx
/// statement. Copies share the content and the reading position.
class NCAFileBuffer
{
public:
    /// Reads the file; the owning parser's readability check runs first and
    /// may throw its KFileOpenException.
    NCAFileBuffer(NCAWebServerParser* parser, const QString& path, KDebug::StreamId log);
    virtual ~NCAFileBuffer();

    /// The tokens of the next line that is neither empty nor a comment; empty at the end.
    std::vector<NCAWebServerConfToken> nextApacheConfLine();
    /// The tokens of the next nginx statement; empty at the end.
    std::vector<NCAWebServerConfToken> nextNginxStatement();
    /// The text up to and including the first delimiter outside quotes and
    /// comments, comments removed.
    QString readUntil(const QList<QChar>& delimiters);

    bool hasStream() const { return _content != nullptr; }

    NCAWebServerParser* parser;
    QString path;
    int lineCounter;
    KDebug::StreamId log;
    QString fileName;

private:
    /// The decoded content and the reading position, shared by all copies;
    /// the raw bytes are not kept beside the text.
    struct Content
    {
        QString text;
        int position = 0;
        int linesRead = 0;
    };

    bool atEnd() const { return _content->position >= _content->text.size(); }
    NCAWebServerConfToken classify(const QString& word, bool quotedIsString) const;

    QSharedPointer<Content> _content;
};

#endif // NCAFILEBUFFER_H
