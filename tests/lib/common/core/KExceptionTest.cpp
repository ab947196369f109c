/*
 * Checks the text that what() returns: the message in Latin-1, preceded by "file:line " when a
 * line number is set. The text is built once and then cached, so the cases also compare pointers,
 * and they copy exceptions before and after the first read. The last case catches through base
 * class and rethrow.
 */
#include "KException.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{
struct WhatCase
{
    const char* name;
    KException exception;
    const char* expected;
};
} // namespace

TEST(KException, WhatGivesMessageWithPositionPrefixOnlyWhenALineIsSet)
{
    const WhatCase cases[] = {
        {"message only", KException(QStringLiteral("disk full")), "disk full"},
        {"file and line", KException(QStringLiteral("disk full"), "src/a.cpp", 42), "src/a.cpp:42 disk full"},
        {"null file with line", KException(QStringLiteral("x"), nullptr, 7), ":7 x"},
        {"file with line 0", KException(QStringLiteral("x"), "src/a.cpp", 0), "x"},
        {"empty message", KException(QString()), ""},
        {"C string", KException("plain text"), "plain text"},
        {"C string with position", KException("plain", "f.cpp", 3), "f.cpp:3 plain"},
        {"null C string", KException(static_cast<const char*>(nullptr)), ""},
        {"outside Latin-1", KException(QString::fromUtf8("caf\xC3\xA9 \xE2\x82\xAC")), "caf\xE9 ?"},
        {"UTF-8 C string", KException("\xE2\x82\xAC"), "?"},
    };
    for (const WhatCase& c : cases)
        EXPECT_STREQ(c.exception.what(), c.expected) << c.name;
}

TEST(KException, PrefixIsAddedOnceAndTextIsCached)
{
    const KException e(QStringLiteral("boom"), "k.cpp", 12);
    const char* first = e.what();
    EXPECT_STREQ(first, "k.cpp:12 boom");
    EXPECT_STREQ(e.what(), "k.cpp:12 boom");
    EXPECT_EQ(first, e.what()) << "the cached text must be returned again";
}

TEST(KException, CopiesShareTheCachedTextOrAddTheirOwnPrefix)
{
    const KException original(QStringLiteral("boom"), "k.cpp", 12);
    // Copied before any what() call, so there is no cached text yet to share.
    const KException before(original);
    original.what();
    const KException after(original);
    EXPECT_STREQ(after.what(), "k.cpp:12 boom");
    EXPECT_EQ(after.what(), original.what()) << "a copy made after the first read shares its text";
    EXPECT_STREQ(before.what(), "k.cpp:12 boom");
    EXPECT_STREQ(before.what(), "k.cpp:12 boom") << "a copy made before adds the prefix once, too";
}

TEST(KException, IsCaughtAsStandardExceptionAndByReference)
{
    try {
        throw KException(QStringLiteral("failed"));
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "failed");
    }
    try {
        try {
            throw KException("inner", "x.cpp", 1);
        } catch (KException& e) {
            // A bare throw passes on the same object, so message and position reach the outer
            // handler unchanged.
            throw;
        }
    } catch (const KException& e) {
        EXPECT_STREQ(e.what(), "x.cpp:1 inner");
    }
}
