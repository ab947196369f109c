#ifndef NCALOGSCOPE_H
#define NCALOGSCOPE_H

#include "KDCommon.h"
#include "NCAConfig.h"
#include "NCALog.h"
#include "NCANodeStatus.h"

/// The node daemon registers its log stream once a process. For a test's
/// life the next configuration load registers the log of its own
/// installation; at the end that stream is given back and the streams the
/// test found are put back.
class NCALogScope
{
public:
    NCALogScope() { NCAConfig::_logRegistered = false; }
    ~NCALogScope()
    {
        if (NCAConfig::_logRegistered && NCA_LOG != _saved[0])
            KDebug::unregisterStream(NCA_LOG);
        NCAConfig::_logRegistered = false;
        NCA_LOG = _saved[0];
        KD_LOG = _saved[1];
        NCANodeStatus::_LOG = _saved[2];
    }
    NCALogScope(const NCALogScope&) = delete;
    NCALogScope& operator=(const NCALogScope&) = delete;

private:
    const KDebug::StreamId _saved[3] = {NCA_LOG, KD_LOG, NCANodeStatus::_LOG};
};

#endif // NCALOGSCOPE_H
