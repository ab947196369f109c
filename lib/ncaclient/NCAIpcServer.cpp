/*
 * Owns the thread that serves a daemon's channel and controls its life. startServer creates the
 * thread, signalStop only asks it to end, and stopServer waits for it and deletes it; until then a
 * second start throws.
 */
#include "NCAIpcServer.h"

#include "KException.h"
#include "NCAIpcServerThread.h"

NCAIpcServer::NCAIpcServer(KDebug::StreamId log) : _log(log), _thread(nullptr) {}

NCAIpcServer::~NCAIpcServer()
{
    stopServer();
}

void NCAIpcServer::stopServer()
{
    if (!_thread)
        return;
    // Also reached from the destructor, where an escaping exception would end the process.
    try {
        _thread->stop();
    } catch (const KException& e) {
        KLOG(_log, KDebug::KERROR) << "NCAIpcServer:" << e.what();
    }
    delete _thread;
    _thread = nullptr;
}

// The serving thread ignores the returned value; only an exception makes it close the connection.
bool NCAIpcServer::doHandleCommand(KNamedPipe& /*connection*/, const KJSONRoot& /*request*/)
{
    return true;
}

void NCAIpcServer::startServer(const QByteArray& channelName)
{
    if (_thread)
        throw KException(QStringLiteral("NCAIpcServer::startServer(): the server was started already"));
    _thread = new NCAIpcServerThread(this, _log, channelName);
    try {
        _thread->start();
    } catch (...) {
        // Dropped again so that a failed start does not count as started and can be repeated.
        delete _thread;
        _thread = nullptr;
        throw;
    }
}

void NCAIpcServer::signalStop()
{
    if (_thread)
        _thread->signalStop();
}

bool NCAIpcServer::isListening() const
{
    return _thread && _thread->isListening();
}
