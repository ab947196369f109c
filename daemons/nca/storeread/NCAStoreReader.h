#ifndef NCASTOREREADER_H
#define NCASTOREREADER_H

#include "KDebug.h"
#include "NCAStoreReadUser.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

class KovoServerInfo;

/// The node agent's way to a database whose content another user writes
/// (readsThrough): one run of the store reader, `bin/storeread`, per request
/// (NCAStoreReadRequests), started with posix_spawn (the agent is threaded:
/// never a fork of it), with an empty environment and no descriptor of the
/// agent's but its standard output, a pipe. The whole exchange has a time
/// limit: at the limit the reader is killed and reaped within a bounded
/// wait, so that the caller never waits on it much longer than the limit. A
/// reader that could not start, that died or was killed, or whose answer is
/// not of NCAStoreReadAnswer's form (or not the form the request asked
/// for), gives a request that could not be made, with a one-line reason.
class NCAStoreReader
{
public:
    using WebServer = NCAStoreReadUser::WebServer;

    /// The answer a request asks for.
    enum class Form
    {
        Count,
        Rows
    };

    struct Outcome
    {
        bool done = false;
        /// The count, or the number of rows.
        qint64 count = 0;
        /// With Form::Rows: each row's fields, a number as a qlonglong, a text
        /// as a QByteArray of its bytes.
        QList<QVariantList> rows;
        /// Why it could not be made, when not done.
        QString reason;
        /// Not done because the database stayed locked: another attempt may go through.
        bool busy = false;
    };

    /// Where the agent would read a database (reach).
    enum class Reach
    {
        /// In the agent: root's, the agent's or the installation's owner's,
        /// and nobody else may write it.
        Agent,
        /// Through the reader: a database of another user's store, or a file
        /// of another user's.
        AnotherUser,
        /// Through the reader, as the web server's user: a file of the
        /// agent's or the owner's that the web server's user may write.
        WebServerMayWrite
    };

    /// The limit of one exchange.
    static constexpr int LimitMs = 5000;
    /// At the limit, how long the killed reader is waited for; one that is
    /// still there is reaped at a later run.
    static constexpr int ReapMs = 1000;

    /// The installation's reader, the web server's user `web` (webServerOf).
    NCAStoreReader(const QString& installDir, const WebServer& web);
    /// Any program, under any limit (tests).
    NCAStoreReader(const QString& program, int limitMs, const WebServer& web = WebServer());

    static QString programIn(const QString& installDir);
    /// The web server's user and group of the installation's settings.
    static WebServer webServerOf(const KovoServerInfo& info);

    /// Where the agent reads the database `file` of the installation
    /// `installDir`: through the reader when it is in another user's store
    /// folder, a file of a user neither the agent's nor the installation's
    /// owner (the web server's per-URL statistics in var/db), or one that
    /// the web server's user may write (NCAStoreReadUser: root's monitor.db
    /// with the web server's group): its content is that user's.
    static Reach reach(const QString& file, const QString& installDir, const WebServer& web);
    static bool readsThrough(const QString& file, const QString& installDir, const WebServer& web);

    /// Logs at WARNING why a read of `file` through the reader could not be
    /// made, once for as long as the same reason holds; an empty reason (a
    /// read that went through) ends it. Another user's database is told by
    /// KovoDB::noteAnotherUsersStoreRead, one the web server's user may
    /// write here, on `log`.
    static void noteRead(const QString& file, Reach reach, const QString& reason, KDebug::StreamId log);

    /// Runs the reader with the request's words as its arguments.
    Outcome run(const QStringList& request, Form form = Form::Count) const;

private:
    QString _program;
    int _limitMs;
    WebServer _web;
};

#endif // NCASTOREREADER_H
