/*
 * Numbers each payload at construction and supplies an empty default preview.
 */
#include "KCTNodeData.h"

namespace
{
qint64 nextPayloadId = 1;
} // namespace

KCTNodeData::KCTNodeData() : _id(nextPayloadId++) {}

KCTNodeData::~KCTNodeData() = default;

QString KCTNodeData::getTextPreview() const
{
    return QStringLiteral("");
}
