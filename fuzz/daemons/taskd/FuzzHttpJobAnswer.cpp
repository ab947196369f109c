// Raw answers of a job's web server, as the daemon's own HTTP transport
// reads them: the redirect's landing URL is a slice of the answer (never read
// past its end), and the landing URL is either refused with a clear error or
// accepted as relative or of the http(s) scheme.
#include "JqJob.h"
#include "JqLog.h"
#include "JqRedirect.h"
#include "KException.h"

#include <QtCore/QUrl>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    JQ = KDebug::DEVNULL;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    // An exact-size copy: a read past the answer shows under the sanitizers.
    char* answer = static_cast<char*>(std::malloc(size ? size : 1));
    std::memcpy(answer, data, size);
    const QByteArray location = JqRedirect::parse(answer, size);
    if (!location.isEmpty() && !QByteArray::fromRawData(answer, int(size)).contains(location))
        std::abort();
    std::free(answer);

    JqJob job;
    job.id = 1;
    job.status = JqJob::STATUS_RUNNING;
    job.script = "http://jobs.example:8080/start.php";
    const QUrl url(QString::fromUtf8(location), QUrl::TolerantMode);
    JqRedirect redirect;
    try {
        redirect.validateTargetUrl(job, url);
    } catch (const KException&) {
        return 0;
    }
    const QString scheme = url.scheme().toUpper();
    if (!url.isRelative() && scheme != QLatin1String("HTTP") && scheme != QLatin1String("HTTPS"))
        std::abort();
    return 0;
}
