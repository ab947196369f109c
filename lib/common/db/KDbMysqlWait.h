#ifndef KDBMYSQLWAIT_H
#define KDBMYSQLWAIT_H

#include <QtCore/QtGlobal>

class QSqlDatabase;
class QString;

/// How long a daemon's MySQL connections wait for their server once the
/// daemon is asked to stop (a stop signal reached it): a server that stopped
/// answering must not hold the stop for the connections' read time-out.
///
/// In a daemon every MySQL connection waits for its server in short slices,
/// from its first word to the server on (the rest of its opening included).
/// Once the stop is asked, a wait left unanswered for StopWaitMs fails as a
/// lost connection does, and the server counts as given up: from then on
/// every wait of the process fails at once, no MySQL connection is opened,
/// and no statement is run again on a new connection (it may have been
/// stored before its answer failed to come). An opening that fails during
/// the stop gives the server up too; one begun during the stop waits at
/// most StopWaitMs for the server's greeting. Before a stop, and outside
/// daemons, the connections' own time-outs hold.
///
/// The waits themselves go through the client library's wait hook, which
/// only the daemons link (KDbMysqlClientWait, in mysqlclient/): a daemon
/// installs it with setClientHook, so that the engine extensions, which link
/// this library too, do not load the client library and what it needs.
class KDbMysqlWait
{
public:
    static constexpr int StopWaitMs = 3000;
    /// A wait looks at the stop this often.
    static constexpr int SliceMs = 200;

    /// What puts every MySQL connection of the process under the rule;
    /// called before each opening in a daemon, so it must be cheap once done.
    using ClientHook = void (*)();
    static void setClientHook(ClientHook hook);
    /// For the hook's wait on the server's socket `fd`, `waitedMs` into it:
    /// true when the stop ends it. The server is given up then, and the log
    /// says so once.
    static bool stopEndsWait(int fd, qint64 waitedMs);

    /// Called before every opening of the MySQL connection `db` (its connect
    /// options set); in a daemon the first call puts every MySQL connection
    /// of the process under the rule.
    static void beforeOpening(QSqlDatabase& db);
    /// An opening of a MySQL connection failed.
    static void openingFailed();
    /// True once a stop gave the server up.
    static bool givenUp();
    /// The sleep of a loop between two attempts on the database: `ms`, cut
    /// short in a daemon by a stop signal that comes meanwhile (the next
    /// attempt then meets the stop's shorter waits) and by a stop that gives
    /// the server up (the loop's givenUp() check then ends it). A pause begun
    /// during the stop lasts its `ms` unless the server is given up, so that a
    /// loop that goes on does not turn into a busy one.
    static void pauseBeforeRetry(int ms);
    /// The connect options `options` with a connect time-out of at most
    /// StopWaitMs: what an opening begun during the stop uses.
    static QString connectOptionsForStop(const QString& options);
};

#endif // KDBMYSQLWAIT_H
