#ifndef FUZZFIELDS_H
#define FUZZFIELDS_H

// Inputs made of fields: the bytes between record separators (0x1e), each
// field one thing the target hands to the reader under test (a header, a
// file's bytes, a reply). The mutator keeps that shape: it changes one field
// at a time (with the field's own mutator when it is a format of its own),
// now and then copies one field over another, so most inputs still reach
// the reader with every field in its place.

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

// libFuzzer's own mutator; absent from the replay programs, which never mutate.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize) __attribute__((weak));

namespace FuzzFields
{
const char Separator = '\x1e';

/// Exactly `count` fields: missing ones are empty, bytes after the last
/// separator that counts belong to the last field.
inline QList<QByteArray> split(const uint8_t* data, size_t size, int count)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    QList<QByteArray> fields;
    int from = 0;
    while (fields.size() < count - 1) {
        const int at = bytes.indexOf(Separator, from);
        if (at < 0)
            break;
        fields.append(bytes.mid(from, at - from));
        from = at + 1;
    }
    fields.append(from <= bytes.size() ? bytes.mid(from) : QByteArray());
    while (fields.size() < count)
        fields.append(QByteArray());
    return fields;
}

inline QByteArray join(const QList<QByteArray>& fields)
{
    QByteArray out;
    for (int i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += Separator;
        out += fields.at(i);
    }
    return out;
}

/// A field's own mutator: the field's new bytes, at most `maxSize` of them.
typedef QByteArray (*FieldMutator)(const QByteArray& field, size_t maxSize, std::mt19937& random);

/// libFuzzer's byte mutations on one field.
inline QByteArray mutateBytes(const QByteArray& field, size_t maxSize, std::mt19937&)
{
    if (!LLVMFuzzerMutate || maxSize == 0)
        return field;
    QByteArray buffer(int(maxSize), '\0');
    const size_t used = std::min(size_t(field.size()), maxSize);
    std::memcpy(buffer.data(), field.constData(), used);
    const size_t size = LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(buffer.data()), used, maxSize);
    buffer.truncate(int(size));
    return buffer;
}

/// The custom mutator's work: `mutators` has one entry per field (null:
/// byte mutations), or is null for byte mutations everywhere.
inline size_t mutate(uint8_t* data, size_t size, size_t maxSize, unsigned seed, int count,
                     const FieldMutator* mutators = nullptr)
{
    std::mt19937 random(seed);
    QList<QByteArray> fields = split(data, size, count);
    const int index = int(random() % unsigned(count));
    if (random() % 8 == 0) {
        fields[index] = fields.at(int(random() % unsigned(count)));
    } else {
        const size_t others = size_t(join(fields).size()) - size_t(fields.at(index).size());
        const size_t room = maxSize > others ? maxSize - others : 0;
        const FieldMutator own = mutators && mutators[index] ? mutators[index] : mutateBytes;
        fields[index] = own(fields.at(index), room, random);
    }
    const QByteArray out = join(fields);
    if (size_t(out.size()) > maxSize)
        return LLVMFuzzerMutate ? LLVMFuzzerMutate(data, size, maxSize) : size;
    std::memcpy(data, out.constData(), size_t(out.size()));
    return size_t(out.size());
}
} // namespace FuzzFields

#endif // FUZZFIELDS_H
