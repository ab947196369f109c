#ifndef ZIPMUTATOR_H
#define ZIPMUTATOR_H

// A structure-aware mutator for inputs that are zip archives: it reads the
// input's entries (names, bytes, system attributes), changes one of them (its
// name from a list of names that matter to the reader under test or byte by
// byte, its bytes, its Unix mode: file, directory, link), adds, drops or
// reorders entries, and writes a valid archive again, so that the reader is
// fed archives and not only bytes its opening refuses. An input that is no
// archive is mutated byte by byte, or replaced by a new small archive.
#include <zip.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" __attribute__((weak)) size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace zipmutator
{
struct Entry {
    std::string name;
    std::string data;
    zip_uint8_t opsys = ZIP_OPSYS_UNIX;
    zip_uint32_t attributes = 0100644u << 16;
};

/// Limits on what is read back of an entry and on the entries of one archive.
const zip_uint64_t MaxEntryBytes = 64 * 1024;
const zip_int64_t MaxEntries = 64;

inline bool read(const uint8_t* data, size_t size, std::vector<Entry>& entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    if (!source)
        return false;
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        zip_error_fini(&error);
        return false;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count && i < MaxEntries; ++i) {
        Entry entry;
        const char* name = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        if (!name)
            continue;
        entry.name = name;
        zip_file_get_external_attributes(archive, zip_uint64_t(i), 0, &entry.opsys, &entry.attributes);
        if (zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0)) {
            char buffer[4096];
            zip_int64_t n;
            while (entry.data.size() < MaxEntryBytes && (n = zip_fread(file, buffer, sizeof buffer)) > 0)
                entry.data.append(buffer, size_t(n));
            zip_fclose(file);
        }
        entries.push_back(entry);
    }
    zip_discard(archive); // frees the source too
    zip_error_fini(&error);
    return true;
}

/// The archive's bytes; empty when libzip could not write it.
inline std::string write(const std::vector<Entry>& entries, bool deflate)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer)
        return std::string();
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    std::string bytes;
    if (archive) {
        for (const Entry& entry : entries) {
            zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
            if (!data)
                continue;
            const bool directory = !entry.name.empty() && entry.name.back() == '/';
            const zip_int64_t index = directory ? zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW)
                                                : zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_RAW);
            if (index < 0 || directory)
                zip_source_free(data);
            if (index < 0)
                continue;
            zip_set_file_compression(archive, zip_uint64_t(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, entry.opsys, entry.attributes);
        }
        if (zip_close(archive) != 0)
            zip_discard(archive);
        else if (zip_source_open(buffer) == 0) {
            if (zip_source_seek(buffer, 0, SEEK_END) == 0) {
                const zip_int64_t length = zip_source_tell(buffer);
                if (length > 0 && zip_source_seek(buffer, 0, SEEK_SET) == 0) {
                    bytes.resize(size_t(length));
                    if (zip_source_read(buffer, &bytes[0], zip_uint64_t(length)) != length)
                        bytes.clear();
                }
            }
            zip_source_close(buffer);
        }
    }
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

/// Bytes mutated by libFuzzer's own mutator, at most `maxSize` long.
inline std::string mutateBytes(const std::string& bytes, size_t maxSize)
{
    const size_t kept = std::min(bytes.size(), maxSize);
    std::string copy = bytes.substr(0, kept);
    copy.resize(std::max<size_t>(maxSize, 1));
    const size_t size =
        LLVMFuzzerMutate ? LLVMFuzzerMutate(reinterpret_cast<uint8_t*>(&copy[0]), kept, maxSize) : kept;
    copy.resize(size);
    return copy;
}

/// One mutation of the archive in `data`; the new size. `names` are the
/// entry names (or name parts) that matter to the reader.
inline size_t mutate(uint8_t* data, size_t size, size_t maxSize, unsigned seed, const std::vector<std::string>& names)
{
    std::minstd_rand random(seed);
    const auto pick = [&random](size_t n) { return n ? size_t(random() % n) : 0; };
    const auto someName = [&] {
        std::string name;
        const size_t parts = 1 + pick(3);
        for (size_t i = 0; i < parts; ++i) {
            if (i)
                name += '/';
            name += names[pick(names.size())];
        }
        return name;
    };

    std::vector<Entry> entries;
    if (!read(data, size, entries)) {
        if (pick(2) == 0 || !LLVMFuzzerMutate) {
            // A new archive of a few entries.
            const size_t count = 1 + pick(3);
            for (size_t i = 0; i < count; ++i) {
                Entry entry;
                entry.name = someName();
                entry.data = "<?php echo 1;\n";
                entries.push_back(entry);
            }
        } else {
            return LLVMFuzzerMutate(data, size, maxSize);
        }
    } else {
        switch (entries.empty() ? 3 : pick(8)) {
        case 0: { // a name, byte by byte
            Entry& entry = entries[pick(entries.size())];
            entry.name = mutateBytes(entry.name, 256);
            entry.name = entry.name.substr(0, std::strlen(entry.name.c_str()));
            break;
        }
        case 1: // a name that matters
            entries[pick(entries.size())].name = someName();
            break;
        case 2: { // the bytes of an entry
            Entry& entry = entries[pick(entries.size())];
            entry.data = mutateBytes(entry.data, 4096);
            break;
        }
        case 3: { // one more entry, a file or a directory
            Entry entry;
            entry.name = someName();
            if (pick(3) == 0) {
                entry.name += '/';
                entry.attributes = 040755u << 16;
            } else {
                entry.data = entries.empty() ? std::string("x") : entries[pick(entries.size())].data;
            }
            entries.insert(entries.begin() + long(pick(entries.size() + 1)), entry);
            break;
        }
        case 4: // one entry less
            entries.erase(entries.begin() + long(pick(entries.size())));
            break;
        case 5: { // the Unix mode: a file, a directory, a link, odd bits
            static const zip_uint32_t modes[] = {0100644u, 0100755u, 040755u, 0120777u, 0104755u, 0010644u, 0};
            Entry& entry = entries[pick(entries.size())];
            entry.opsys = pick(4) == 0 ? ZIP_OPSYS_DOS : ZIP_OPSYS_UNIX;
            entry.attributes = modes[pick(sizeof modes / sizeof modes[0])] << 16;
            break;
        }
        case 6: { // a copy under another name
            Entry entry = entries[pick(entries.size())];
            entry.name = pick(2) ? entry.name + "/" + names[pick(names.size())] : someName();
            entries.push_back(entry);
            break;
        }
        default: // another order
            std::swap(entries[pick(entries.size())], entries[pick(entries.size())]);
            break;
        }
    }
    const std::string bytes = write(entries, pick(2) == 0);
    if (bytes.empty() || bytes.size() > maxSize)
        return LLVMFuzzerMutate ? LLVMFuzzerMutate(data, size, maxSize) : size;
    std::memcpy(data, bytes.data(), bytes.size());
    return bytes.size();
}
} // namespace zipmutator

#endif // ZIPMUTATOR_H
