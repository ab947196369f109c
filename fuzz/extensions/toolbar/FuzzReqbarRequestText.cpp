// The request text the collectors store: a request body of any bytes goes
// through the secret masking and the size cut, a server variable name becomes
// a header name. The masking keeps every pair, never grows a secret's value
// past the mask, and the cut body is never longer than the limit.
#include "ReqbarEventHandler.h"
#include "ReqbarSecretMask.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    static const ReqbarSecretMask mask(QStringLiteral("password*,*password,*credit_card,ccv,ssn"), true, "PHPSESSID");
    const QByteArray masked = mask.maskFormBody(bytes);
    if (masked.count('&') != bytes.count('&'))
        abort();
    if (ReqbarEventHandler::cutRawBody(bytes).size() > ReqbarEventHandler::MaxRawBody)
        abort();
    const QByteArray name = ReqbarEventHandler::headerNameFromServerKey("HTTP_" + bytes);
    if (name.contains('_') || name.contains(' '))
        abort();
    return 0;
}
