#include "IPHPHookModule.h"

#include "kovo_value.h"

IPHPHookModule::IPHPHookModule(KDebug::StreamId log, const QByteArray& ns) : _log(log), _namespace(ns)
{
    KVAL_UNDEF(&_metadata);
}

IPHPHookModule::~IPHPHookModule()
{
    releaseMetadata();
}

void IPHPHookModule::setMetadata(kval* value)
{
    releaseMetadata();
    if (value)
        kovo_val_copy(&_metadata, value);
}

void IPHPHookModule::releaseMetadata()
{
    if (!KV_IS_UNDEF(&_metadata))
        kovo_val_release(&_metadata);
    KVAL_UNDEF(&_metadata);
}
