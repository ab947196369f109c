#ifndef JQREDIRECT_H
#define JQREDIRECT_H

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QString>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTime>
#include <QtCore/QUrl>

class JqJob;

/// The jobs being redirected: each job's hops and path in its current run,
/// at most 5 redirects per run, and the path logged when the run ends
/// (at DBG1 at most once per 10 hours per scheduling rule).
class JqRedirect
{
public:
    class ActiveRedirections
    {
    public:
        class RedirectionsDetails
        {
        public:
            RedirectionsDetails(const QString& from, const QString& to, int status, int logId);
            void update(const QString& to, int status);
            /// True while another hop is allowed.
            bool verifyPathLen() const;
            QString path() const { return _path; }
            int logId() const { return _logId; }
            quint16 hops() const { return _hops; }

            static const QString _pathDelim;

        private:
            QElapsedTimer _timer;
            quint16 _hops;
            QString _path;
            int _logId;
        };

        class LogDetails
        {
        public:
            bool shouldLog(int logId) const;
            void log(const QString& text, int logId);

        private:
            QMap<int, QTime> _lastLogged;
        };

        ~ActiveRedirections();
        void update(JqJob& job, int status, const QString& from, const QString& to);
        /// Throws KException when the job has used up its hops.
        void verifyPathLen(long id);
        void remove(long id);
        bool contains(long id);

    private:
        QMutex _mutex;
        QHash<qint64, RedirectionsDetails*> _details;
        LogDetails _log;
    };

    /// The value of the first "Location:" in a raw answer; empty without one.
    static QByteArray parse(const char* text, unsigned long length);
    /// Validates and completes the landing URL, stores it in the job with
    /// the job type its scheme asks for and records the hop. On a bad
    /// landing URL fails the job (status 12) and throws KException.
    void updateJob(JqJob& job, int status, QUrl url);
    void validateTargetUrl(const JqJob& job, const QUrl& url);
    static void handleError(const JqJob& job, const char* message);
    void onJobEnd(long id);
    /// The job is being redirected in its current run (tests).
    bool isRedirecting(long id) { return _active.contains(id); }

private:
    ActiveRedirections _active;
};

#endif // JQREDIRECT_H
