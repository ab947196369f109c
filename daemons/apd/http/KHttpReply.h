#ifndef KHTTPREPLY_H
#define KHTTPREPLY_H

class QNetworkReply;

/// Reads a finished reply.
class KHttpReply
{
public:
    /// Not owned.
    explicit KHttpReply(QNetworkReply* reply) : _reply(reply) {}
    /// The HTTP status code; 0 when no response was received.
    int getHttpStatus() const;

private:
    QNetworkReply* _reply;
};

#endif // KHTTPREPLY_H
