#ifndef JQBACKEND_H
#define JQBACKEND_H

#include <QtCore/QByteArray>

#include <cstdint>

class JqJob;

/// One back-end web server that runs HTTP jobs, with its job limit and the
/// counters the scheduler keeps for it.
class JqBackend
{
public:
    /// Parses and resolves the URL; throws KException "url is invalid",
    /// "url is relative", "invalid schema for url" or "Bad server name
    /// (cannot resolve)".
    JqBackend(const QByteArray& url, int jobLimit);
    ~JqBackend();

    /// The HTTP/1.0 request of a job, built from the job alone: its redirect
    /// target or script, vars (POST when not empty), id, time-out and its
    /// own header lines.
    static QByteArray prepareRequest(const JqJob& job);

    /// Takes another job now: enabled and below its limit (0: no limit).
    bool canTakeJob() const { return enabled && (jobLimit == 0 || running < jobLimit); }

    QByteArray url;
    QByteArray host;
    uint32_t address = 0;
    int port = 80;
    int jobLimit = 0;
    int running = 0;
    bool enabled = true;
    int failures = 0;
    bool removed = false;
};

#endif // JQBACKEND_H
