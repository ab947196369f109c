/*
 * Manages the list of events through a cursor and turns the whole report into bytes and back.
 * newEvent, firstEvent and nextEvent move the cursor and tell the values lookup, so that lookups
 * refer to the event being worked on. Withdrawing an event only clears and marks it; newEvent
 * revives it, or trimm removes it. The cursor equals the end of the list when there is no current
 * event, and getCurrentEvent must not be called then.
 */
#include "KMEventsReport.h"

#include "KMEventsReportValuesLookup.h"
#include "KMStreamFormat.h"

#include <QtCore/QDataStream>
#include <QtCore/QTextStream>

KMEventsReport::KMEventsReport(qint32 traceMode, qint32 traceDuration)
    : _valuesLookup(nullptr), _itCurrentEvent(_events.end()), _traceMode(traceMode), _traceDuration(traceDuration)
{
    _valuesLookup = new KMEventsReportValuesLookup(this);
}

KMEventsReport::~KMEventsReport()
{
    delete _valuesLookup;
}

KMEvent& KMEventsReport::newEvent()
{
    // A revived event keeps its place in the list. The cursor does not move, so the lookup is not
    // pointed again.
    if (hasCurrentEvent() && _itCurrentEvent->isDeleted()) {
        _itCurrentEvent->setDeleted(false);
        return *_itCurrentEvent;
    }
    _events.emplace_back();
    // The new event is always the current one, wherever the cursor stood: a
    // producer fills what newEvent returns, never an older event.
    _itCurrentEvent = std::prev(_events.end());
    _valuesLookup->pointAtCurrentEvent();
    return *_itCurrentEvent;
}

void KMEventsReport::duplicateEvent()
{
    if (!hasCurrentEvent())
        return;
    if (_itCurrentEvent->isDeleted()) {
        newEvent(); // revives the withdrawn event
        return;
    }
    // Copied before newEvent moves the cursor, after which the current event would be the blank
    // one.
    const KMEvent original = *_itCurrentEvent;
    newEvent() = original;
}

void KMEventsReport::deleteLatestEvent()
{
    if (!hasCurrentEvent())
        return;
    _itCurrentEvent->clear();
    // Must follow clear, which leaves this flag as it was.
    _itCurrentEvent->setDeleted(true);
}

void KMEventsReport::trimm()
{
    if (!hasCurrentEvent() || !_itCurrentEvent->isDeleted())
        return;
    // Erasing invalidates the cursor, so firstEvent has to set it again at once. With events A, B
    // and a withdrawn C as current, A and B remain and A becomes current.
    _events.erase(_itCurrentEvent);
    firstEvent();
}

void KMEventsReport::firstEvent()
{
    _itCurrentEvent = _events.begin();
    _valuesLookup->pointAtCurrentEvent();
}

bool KMEventsReport::nextEvent()
{
    // The end position is never advanced, so calling this again after the last event just returns
    // false.
    if (hasCurrentEvent())
        ++_itCurrentEvent;
    if (!hasCurrentEvent()) {
        _valuesLookup->reset();
        return false;
    }
    _valuesLookup->pointAtCurrentEvent();
    return true;
}

bool KMEventsReport::hasActions() const
{
    for (const KMEvent& event : _events) {
        if (!event.getActionsInstructionsList().isEmpty())
            return true;
    }
    return false;
}

void KMEventsReport::clear()
{
    _events.clear();
    _itCurrentEvent = _events.end();
    // The events are gone: a read through the lookup must fail, not reach freed memory.
    _valuesLookup->reset();
    _request.clear();
    _tracingData.clear();
}

EventsReportBuffer_t KMEventsReport::serialize() const
{
    return toByteArray();
}

bool KMEventsReport::unserialize(const EventsReportBuffer_t& buffer)
{
    return fromByteArray(buffer);
}

EventsReportBuffer_t KMEventsReport::toByteArray() const
{
    EventsReportBuffer_t buffer;
    QDataStream stream(&buffer, QIODevice::WriteOnly);
    KMStreamFormat::apply(stream);
    // The order is request, tracing data, event count, events, and fromByteArray relies on it.
    // Trace mode and duration are not written; a reading report keeps those from its own
    // constructor.
    _request.toByteArray(stream);
    _tracingData.toByteArray(stream);
    qint32 count = 0;
    for (const KMEvent& event : _events) {
        if (!event.isDeleted())
            ++count;
    }
    stream << count;
    for (const KMEvent& event : _events)
        event.toByteArray(stream);
    return buffer;
}

bool KMEventsReport::fromByteArray(const EventsReportBuffer_t& buffer)
{
    QDataStream stream(buffer);
    KMStreamFormat::apply(stream);
    qint32 count = 0;
    bool ok =
        _request.fromByteArray(stream) && _tracingData.fromByteArray(stream) && KMStreamFormat::read(stream, count);
    // The announced count is not trusted: every event must be there whole.
    for (qint32 i = 0; ok && i < count; ++i)
        ok = !stream.atEnd() && newEvent().fromByteArray(stream);
    // Events read before the failure are dropped as well. If the count says 3 but the data ends
    // after 2, the third pass finds the stream at its end and the report is emptied.
    if (!ok) {
        clear();
        return false;
    }
    // Reading left the cursor on the last event.
    if (count != 0)
        firstEvent();
    return true;
}

void KMEventsReport::dump(QTextStream& stream) const
{
    _request.dump(stream);
    // Withdrawn events still in the list are included in this number.
    stream << "\nNum Of Events:" << numOfEvents();
    for (const KMEvent& event : _events)
        event.dump(stream);
}
