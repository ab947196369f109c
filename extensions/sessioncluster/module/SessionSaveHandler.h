#ifndef SESSIONSAVEHANDLER_H
#define SESSIONSAVEHANDLER_H

#include "kovo_session.h"

#include <QtCore/QHash>
#include <QtCore/QString>

class Session;

/// The save handler "cluster": the engine's session calls turned into the
/// daemon's take, put, untake and delete, and the request end that commits
/// a session the script left open and releases one never put back.
extern const ps_module ps_sess_cluster;

/// The module's request-shutdown callback.
int km_deactivate_sess_cluster(int type, int module_number);

/// The take with the lock wait; the taken session is the caller's, or null.
/// A `freshId` (one this client has just created) is taken without strict
/// mode: the daemon cannot know it yet.
Session* getSession(const char* key, bool freshId = false);

/// How many takes the lock wait makes: (1000 / retry ms) x lock minutes x 60,
/// with the retry time-out held to 1..1000 ms and at least one take.
int lockWaitAttempts(long lockTimeoutMinutes, long retryTimeoutMs);
/// The retry time-out as the lock wait uses it (1..1000 ms).
long lockWaitRetryMs(long retryTimeoutMs);

/// The user texts of the daemon's error codes, in their order.
void fillErrorCodeTexts(QHash<int, QString>& texts);
/// The text of a code; a code without one gets the text of EC_UNKNOWN_ERROR.
QString ecToUserMessage(int code);

#endif // SESSIONSAVEHANDLER_H
