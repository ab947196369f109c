// Batch frames as a statistics daemon reads them from any local sender:
// every frame of the input, read over a real socket until the peer is gone;
// data-cache and page-cache messages are decoded as the daemon decodes them.
#include "KDataCacheStatsMessage.h"
#include "KException.h"
#include "KMessageGenerator.h"
#include "KPageCacheStatsMessage.h"
#include "KSocketBase.h"

#include <QtCore/QDataStream>

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
class Generator : public KMessageGenerator
{
public:
    KMessagePtr allocate(KMessageBase::Type_t type) override
    {
        if (type == kStatsMsgTypeDataCache)
            return KMessagePtr(new KDataCacheStatsMessage);
        return type == kStatsMsgTypePageCache ? KMessagePtr(new KPageCacheStatsMessage) : KMessagePtr();
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    std::thread writer([&] {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += size_t(n);
        }
        ::close(fds[0]);
    });
    {
        KSocketBase reader(fds[1]);
        Generator generator;
        try {
            for (;;)
                for (const KMessagePtr& message : reader.readMessages(&generator))
                    message->toString();
        } catch (const KException&) {
            // the end of the input, a cut frame or a refused length
        }
    }
    writer.join();
    return 0;
}
