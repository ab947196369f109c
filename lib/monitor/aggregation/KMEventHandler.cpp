/*
 * Turns the current event of a report into its aggregation key. calcAggregationKey() reads the
 * event's type, takes that type's list from the descriptor, appends the bytes of each listed value
 * to one shared buffer and stores the MD5 digest of the result in the event. setEvent() must have
 * supplied a report first. Because the buffer is shared by the whole process, key calculations
 * must not overlap.
 */
#include "KMEventHandler.h"

#include "KException.h"
#include "KMD5.h"
#include "KMEventAggKeyDescriptor.h"
#include "KMEventsReport.h"
#include "KMEventsReportValuesLookup.h"

#include <QtCore/QtEndian>

#include <cstring>

namespace
{
/// One buffer for every key of the process: once it has grown to the longest
/// key data, computing a key allocates nothing.
QByteArray& scratchBuffer()
{
    static QByteArray s_buffer = [] {
        QByteArray buffer;
        buffer.reserve(1024);
        return buffer;
    }();
    return s_buffer;
}

// A missing lookup and a missing value end in the same exception, so callers can dereference the
// result without a check of their own.
void* valueOrThrow(const KMEventsReportValuesLookup* lookup, KMonitorDefines::EVENT_VALUES_t value)
{
    void* pointer = lookup ? lookup->getValue(value) : nullptr;
    if (!pointer)
        throw KException(QStringLiteral("Value (%1) was not set").arg(static_cast<int>(value)));
    return pointer;
}
} // namespace

KMEventHandler::KMEventHandler(bool aggregateUsingRoute)
    : _eventsReport(nullptr), _aggregateUsingRoute(aggregateUsingRoute)
{
}

KMEventHandler::~KMEventHandler() = default;

QByteArray KMEventHandler::getEventSummary()
{
    return QByteArray();
}

// calcAggregationKey() does not call this hook, so overriding it leaves the key unchanged.
void KMEventHandler::composeAggregationKeyData(QDataStream&, KMEventAggKeyDescriptor*) const {}

AggKey_t KMEventHandler::calcAggregationKey(const KMEventAggKeyDescriptor& descriptor) const
{
    using D = KMonitorDefines;
    if (!_eventsReport)
        throw KException(QStringLiteral("Value (%1) was not set").arg(static_cast<int>(D::VL_EVENT_TYPE)));
    QByteArray& buffer = scratchBuffer();
    // Drops the data of the previous key, which would otherwise become part of this one, while the
    // reserved memory stays.
    buffer.resize(0);

    const KMEventsReportValuesLookup* lookup = _eventsReport->getValuesLookup();
    const D::EVENT_TYPES_t type =
        *static_cast<const D::EVENT_TYPES_t*>(valueOrThrow(lookup, D::VL_EVENT_TYPE));
    for (D::EVENT_VALUES_t value : descriptor.getDescriptor(type)) {
        D::EVENT_VALUES_t effective = value;
        // The route has to be set even when keys use the URL, since it is fetched before the
        // setting is looked at. An empty route falls back to the URL, which is then appended
        // according to its kind like any other value.
        if (value == D::VL_MVC) {
            const auto* route = static_cast<const RequestComponents_t*>(valueOrThrow(lookup, D::VL_MVC));
            if (_aggregateUsingRoute && !route->isEmpty()) {
                for (const auto& component : *route) {
                    buffer.append(component.first);
                    buffer.append(component.second);
                }
                continue;
            }
            effective = D::VL_URI;
        }
        if (KMEventsReportValuesLookup::isValueInt(effective) || KMEventsReportValuesLookup::isValueFloat(effective)) {
            // Four bytes, least significant first, the same on every host.
            quint32 bits;
            // Copies the raw bits, so a float is not rounded or converted: the integer 258 adds
            // the bytes 2, 1, 0, 0, and the float 1.5 adds 0, 0, 192, 63.
            std::memcpy(&bits, valueOrThrow(lookup, effective), sizeof(bits));
            const quint32 little = qToLittleEndian(bits);
            buffer.append(reinterpret_cast<const char*>(&little), sizeof(little));
        } else if (KMEventsReportValuesLookup::isValueByteArray(effective)) {
            buffer.append(*static_cast<const QByteArray*>(valueOrThrow(lookup, effective)));
        }
    }

    const AggKey_t key = KMD5::hash(buffer);
    _eventsReport->getCurrentEvent().setAggKey(key);
    return key;
}
