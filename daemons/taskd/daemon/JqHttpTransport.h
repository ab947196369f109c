#ifndef JQHTTPTRANSPORT_H
#define JQHTTPTRANSPORT_H

// HTTP jobs sent by the daemon itself on its event loop: one non-blocking
// socket per job, a raw HTTP/1.0 request, every byte read until the server
// closes, the whole answer handed to the result handling. HTTPS jobs (and
// HTTP jobs with keep_http_mechanism off) go to the execution thread.

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

#include <cstdint>

class JqJob;
class QSslCertificate;

/// Starts the connection of an HTTP job to an IPv4 address (network byte
/// order) and port (host order) with the request text, which is copied.
/// 1 when it is under way or handed to the execution thread, 0 when it
/// could not be started (logged here; the caller fails the job on start).
/// Loop thread only.
int jqStartConnection(uint32_t address, int port, const JqJob& job, const char* request, int size);
/// The same with keep_http_mechanism on, but socket() and connect() run on
/// a socket thread and the loop goes on with the socket once it is made;
/// when it cannot be, the job fails on start with `failure`. Any thread.
void jqStartConnectionLater(uint32_t address, int port, const JqJob& job, const QByteArray& request,
                            const QString& failure);

/// Hands a job to the execution thread with the cached CA certificates;
/// always 1. Loop thread only (the certificate cache is the loop's).
int jqStartHttpsJob(const JqJob& job);
int jqStartHttpsConnection(const JqJob& job);

/// The certificate cache as last read (tests).
QList<QSslCertificate> jqCaCache();

#endif // JQHTTPTRANSPORT_H
