// A plugin package's deployment.json: the reader must answer or throw the
// JSON classes' KException for every question, never crash.
#include "KDCommon.h"
#include "KDPackageDescriptorHandlerJson.h"
#include "KException.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace
{
void ask(const std::function<void()>& question)
{
    try {
        question();
    } catch (const KException&) {
        // Missing or mistyped members are refused this way.
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KD_LOG = KDebug::DEVNULL;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), int(size));
    KDPackageDescriptorHandler::Ptr reader;
    try {
        reader = KDPackageDescriptorHandler::createByContent(text);
    } catch (const KException&) {
        return 0;
    }
    ask([&] { reader->getName(); });
    ask([&] { reader->getVersion(); });
    ask([&] { reader->getEula(); });
    ask([&] { reader->getApplicationIcon(); });
    ask([&] { reader->isPluginOfType(KDPackageDescriptorHandler::Route); });
    ask([&] { reader->isPluginOfType(KDPackageDescriptorHandler::Oxlen); });
    reader->getPackageType();
    reader->getFileContents();
    return 0;
}
