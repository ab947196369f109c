#ifndef KREQBARCONFIGHELPER_H
#define KREQBARCONFIGHELPER_H

#include "KDebug.h"

#include <QtCore/QString>

/// The toolbar switches of the current request that the per-URL statistics use.
class KReqbarConfigHelper
{
public:
    /// Set by the request start when toolbar data is collected only so that
    /// the per-URL statistics can keep the request's profile (no bar injected).
    static bool isEnabledOnlyForApm() { return s_enabledOnlyForApm; }
    static void setEnabledOnlyForApm(bool enabled) { s_enabledOnlyForApm = enabled; }
    /// Switches toolbar data collection and/or the injected bar off for the
    /// rest of the request.
    static void disableReqbar(bool collection, bool bar, const QString& reason, KDebug::StreamId log);

private:
    static bool s_enabledOnlyForApm;
};

#endif // KREQBARCONFIGHELPER_H
