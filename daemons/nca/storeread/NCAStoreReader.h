#ifndef NCASTOREREADER_H
#define NCASTOREREADER_H

#include <QtCore/QString>
#include <QtCore/QStringList>

/// The node agent's way to a database of another user's (readsThrough): one
/// run of the store reader,
/// `bin/storeread`, per request (NCAStoreReadRequests), started with
/// posix_spawn (the agent is threaded: never a fork of it), with an empty
/// environment and no descriptor of the agent's but its standard output, a
/// pipe. The whole exchange has a time limit: at the limit the reader is
/// killed and reaped within a bounded wait, so that the caller never waits on
/// it much longer than the limit. A reader that could not start, that died
/// or was killed, or whose answer is not of NCAStoreReadAnswer's form, gives
/// a request that could not be made, with a one-line reason.
class NCAStoreReader
{
public:
    struct Outcome
    {
        bool done = false;
        qint64 count = 0;
        /// Why it could not be made, when not done.
        QString reason;
    };

    /// The limit of one exchange.
    static constexpr int LimitMs = 5000;
    /// At the limit, how long the killed reader is waited for; one that is
    /// still there is reaped at a later run.
    static constexpr int ReapMs = 1000;

    /// The installation's reader.
    explicit NCAStoreReader(const QString& installDir);
    /// Any program, under any limit (tests).
    NCAStoreReader(const QString& program, int limitMs);

    static QString programIn(const QString& installDir);
    /// Whether the agent reads the database `file` of the installation
    /// `installDir` through the reader: one in another user's store folder,
    /// or a file of a user neither the agent's nor the installation's owner
    /// (the web server's per-URL statistics in var/db), whose content is
    /// that user's.
    static bool readsThrough(const QString& file, const QString& installDir);

    /// Runs the reader with the request's words as its arguments.
    Outcome run(const QStringList& request) const;

private:
    QString _program;
    int _limitMs;
};

#endif // NCASTOREREADER_H
