#ifndef KDBMYSQLWAIT_H
#define KDBMYSQLWAIT_H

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
class KDbMysqlWait
{
public:
    static constexpr int StopWaitMs = 3000;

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
