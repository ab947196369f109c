#ifndef JQCLIPROCESS_H
#define JQCLIPROCESS_H

#include <QtCore/QProcess>

/// The child process of a command-line job. It leads a process group of
/// its own, so an abort or shutdown reaches whatever the job started, and
/// gives up root for the web server's user and group when those are set.
/// It is killed when the daemon ends without stopping it.
class JqCliProcess : public QProcess
{
public:
    JqCliProcess(QObject* parent, unsigned int uid, unsigned int gid);

    /// Sends the signal to the job's whole process group, also after the
    /// job's own process has ended.
    void signalGroup(int signal);

protected:
    void setupChildProcess() override;

private:
    unsigned int _uid;
    unsigned int _gid;
    qint64 _daemonPid;
    qint64 _group = 0;
};

#endif // JQCLIPROCESS_H
