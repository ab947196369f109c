#include "NCADatabaseWriter.h"

#include "KDb.h"
#include "KDbConnection.h"
#include "KDbTransaction.h"
#include "KException.h"
#include "NCADBRecord.h"
#include "NCADbInitData.h"
#include "NCALog.h"

KThreadQueue<NCADBRecord*> NCADatabaseWriter::_queue;

NCADatabaseWriter::NCADatabaseWriter(const NCAConfig& config) : _stop(false)
{
    _name = QStringLiteral("thread");
    NCADbInitData settings(config);
    _db.reset(new KDb(&settings));
}

NCADatabaseWriter::~NCADatabaseWriter() = default;

void NCADatabaseWriter::add(NCADBRecord* record)
{
    _queue.add(record);
}

void NCADatabaseWriter::stop()
{
    _stop = true;
    join();
}

void NCADatabaseWriter::run()
{
    while (!_stop) {
        QList<NCADBRecord*> batch = _queue.takeAll(1000);
        if (batch.isEmpty())
            continue;
        bool written = false;
        try {
            doWrite(batch);
            written = true;
        } catch (const KException& e) {
            // The batch is dropped, not retried: a record that cannot be
            // written would otherwise block every later one.
            KLOG(NCA_LOG, KDebug::KERROR) << "NCADatabaseWriter: failed to write" << batch.size() << "records:"
                                          << e.what();
        }
        if (_batchDone)
            _batchDone(batch, written);
    }
}

void NCADatabaseWriter::doWrite(QList<NCADBRecord*>& batch)
{
    KDbConnectionPtr connection = _db->getTemporaryConnection();
    if (!connection)
        throw KException(QStringLiteral("Could not allocate a database connection"));
    KDbTransaction transaction(connection.Get());
    for (NCADBRecord* record : batch)
        record->update(connection);
    transaction.commit();
}
