// A process that opens the job store as the daemon does, stores one job and
// ends by exit() with the store still open, as the daemon's way down can
// (a close that could not take the database mutex, a thread that opened the
// store again after the close). Its own program, so that the store is opened
// first in a fresh process, where Qt builds its registries only then.
//
// Arguments: TYPE INSTALL_DIR DATA_DIR HOST PORT USER PASSWORD NAME. Prints
// the job's id; ends with 3 once the job is stored, 4 when the store did not
// open, 5 when the job was not stored.
#include "JqDb.h"
#include "JqStoreConfig.h"
#include "KException.h"

#include <QtCore/QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace
{
class ExitConfig : public JqStoreConfig
{
public:
    explicit ExitConfig(char** argv)
        : _type(QString::fromLocal8Bit(argv[1])), _install(QString::fromLocal8Bit(argv[2])), _data(argv[3]),
          _host(QString::fromLocal8Bit(argv[4])), _port(QByteArray(argv[5]).toInt()),
          _user(QString::fromLocal8Bit(argv[6])), _password(QString::fromLocal8Bit(argv[7])),
          _name(QString::fromLocal8Bit(argv[8]))
    {
    }
    int nodeId() const override { return 1; }
    QString installDir() const override { return _install; }
    QByteArray dataDir() const override { return _data; }
    QString dbType() const override { return _type; }
    QString dbHostName() const override { return _host; }
    int dbPort() const override { return _port; }
    QString dbUser() const override { return _user; }
    QString dbPassword() const override { return _password; }
    QString dbName() const override { return _name; }
    QString sqliteJournalMode() const override { return QString(); }
    int dbCacheSize() const override { return 2000; }
    bool useDbSharedLock() const override { return true; }
    QString defaultQueueName() const override { return QString(); }

private:
    QString _type;
    QString _install;
    QByteArray _data;
    QString _host;
    int _port;
    QString _user;
    QString _password;
    QString _name;
};
} // namespace

int main(int argc, char** argv)
{
    if (argc != 9) {
        std::fprintf(stderr, "usage: %s TYPE INSTALL_DIR DATA_DIR HOST PORT USER PASSWORD NAME\n", argv[0]);
        return 2;
    }
    QCoreApplication application(argc, argv);
    ExitConfig config(argv);
    JqStoreConfig::setInstance(&config);
    if (!JqDb::init(&config))
        return 4;
    long id = 0;
    try {
        id = JqDb::createJob(JqJob::TYPE_HTTP, "/job.php", "a=1", JqJob::PRIORITY_NORMAL, JqJob::STATUS_PENDING,
                             "at-exit", 0, false, 30, 0, 0, QByteArray(), QByteArray(), 0, QString(), 0, QString(), 0);
    } catch (const KException& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    if (id <= 0)
        return 5;
    std::printf("%ld\n", id);
    std::fflush(stdout);
    std::exit(3);
}
