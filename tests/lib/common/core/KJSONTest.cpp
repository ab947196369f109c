/*
 * Checks the JSON wrapper by parsing or building a tree, reading it back through elements, and
 * comparing either single values or the compact text of the whole tree. A root owns the parse
 * result, and a failed parse only shows once toElement() is called, which then throws. Elements
 * are handles into that tree: adding through one changes what the root prints, while type, name
 * and value are a snapshot taken by the element. Failures are compared by their exact text through
 * thrownText(), so rewording a message breaks these tests.
 */
#include "KJSONRoot.h"
#include "ThrownText.h"

#include <gtest/gtest.h>

#include <QtCore/QTextCodec>

#include <cstdlib>
#include <functional>

namespace
{
// Passing false asks for the form without line breaks or spaces, so a whole tree can be compared
// with one string.
QString compact(const KJSONElement& e)
{
    return e.format(false);
}
} // namespace

TEST(KJSONRoot, ParsesTheFirstValueOrHasNoTree)
{
    struct Case
    {
        const char* text;
        bool parses;
        const char* compact;
    };
    // Only the first value counts: leading blanks are skipped, and words or even a second object
    // after it are ignored. Empty, cut off and non-JSON texts all end the same way, without a
    // tree.
    const Case cases[] = {
        {"", false, ""},
        {"{", false, ""},
        {"   [1, 2] and more words", true, "[1,2]"},
        {"{\"a\": {\"b\": null}} {\"c\":1}", true, "{\"a\":{\"b\":null}}"},
        {"nonsense", false, ""},
    };
    for (const Case& c : cases) {
        const KJSONRoot root(QByteArray(c.text));
        if (c.parses) {
            EXPECT_EQ(compact(root.toElement()), QString::fromLatin1(c.compact)) << c.text;
        } else {
            // The constructor does not throw on bad text and errorString() stays empty, so the
            // exception from toElement() is the sign of failure tested here.
            EXPECT_EQ(thrownText([&] { root.toElement(); }), "NULL json pointer!") << c.text;
            EXPECT_TRUE(root.errorString().isEmpty());
        }
    }
}

TEST(KJSONRoot, BytesAreReadUpToTheFirstNul)
{
    // The length 9 is 3 bytes for [1], one NUL and 5 for [2,3]. Without it QByteArray itself would
    // stop at the NUL, and the root would never be handed the second array.
    const KJSONRoot root(QByteArray("[1]\0[2,3]", 9));
    EXPECT_EQ(root.toElement().arraySize(), 1);
}

TEST(KJSONRoot, TypeConstructorAndClearChooseArrayOrObject)
{
    // Type 5 makes an array. The other numbers tried, negative ones included, fall back to an
    // object instead of failing.
    for (int type : {6, 0, -1, 3})
        EXPECT_EQ(compact(KJSONRoot(type).toElement()), "{}") << type;
    EXPECT_EQ(compact(KJSONRoot(5).toElement()), "[]");

    // A root whose parse failed becomes usable again through clear(), which gives it an empty
    // object. A root with a tree keeps its kind: an array is emptied to an array, an object to an
    // object.
    KJSONRoot failed(QStringLiteral("{"));
    failed.clear();
    EXPECT_EQ(compact(failed.toElement()), "{}");

    KJSONRoot array(QStringLiteral("[1,2]"));
    array.clear();
    EXPECT_EQ(compact(array.toElement()), "[]");

    KJSONRoot object(QStringLiteral("{\"a\":1}"));
    object.clear();
    EXPECT_EQ(compact(object.toElement()), "{}");
}

TEST(KJSONRoot, AssignmentReplacesTheTree)
{
    KJSONRoot root(6);
    root = QStringLiteral("[true]");
    EXPECT_TRUE(root.toElement().arrayItem(0).toBool());
    // A failed assignment does not keep the previous tree: [true] is gone and toElement() throws
    // until a good text is assigned.
    root = QByteArray("not json");
    EXPECT_EQ(thrownText([&] { root.toElement(); }), "NULL json pointer!");
    root = QByteArray("{\"x\":\"y\"}");
    EXPECT_EQ(root.toElement().namedObject("x").toString(), "y");
}

TEST(KJSONElement, ScalarsCarryTypeNameAndValue)
{
    // One member for each type number from 0 to 6, named so that the table below can look it up.
    const KJSONRoot root(QByteArray(R"({"f":false,"t":true,"n":null,"num":-2.75,"s":"text","a":[],"o":{}})"));
    const KJSONElement obj = root.toElement();
    // Expected reading of one member. The value is an invalid QVariant for null, arrays and
    // objects, since only booleans, numbers and strings carry one.
    struct Case
    {
        const char* name;
        int type;
        QVariant value;
    };
    const Case cases[] = {
        {"f", 0, QVariant(false)},
        {"t", 1, QVariant(true)},
        {"n", 2, QVariant()},
        {"num", 3, QVariant(-2.75)},
        {"s", 4, QVariant(QStringLiteral("text"))},
        {"a", 5, QVariant()},
        {"o", 6, QVariant()},
    };
    for (const Case& c : cases) {
        const KJSONElement e = obj.namedObject(c.name);
        EXPECT_EQ(e.getType(), c.type) << c.name;
        EXPECT_EQ(e.getName(), QString::fromLatin1(c.name));
        EXPECT_EQ(e.getValue(), c.value) << c.name;
        EXPECT_EQ(e.isNull(), c.type == 2) << c.name;
        // True and false are two separate types, 1 and 0, so isBool() has to accept both.
        EXPECT_EQ(e.isBool(), c.type == 0 || c.type == 1) << c.name;
        EXPECT_EQ(e.isString(), c.type == 4) << c.name;
        EXPECT_EQ(e.isArray(), c.type == 5) << c.name;
    }
    // The fraction is cut off towards zero: -2.75 gives -2, not -3.
    EXPECT_EQ(obj.namedObject("num").toInt(), -2);
    EXPECT_DOUBLE_EQ(obj.namedObject("num").toDouble(), -2.75);
    EXPECT_TRUE(obj.namedObject("t").toBool());
    EXPECT_FALSE(obj.namedObject("f").toBool());
    EXPECT_EQ(obj.getType(), 6);
    // The top element has no name in the text; both name readers answer with an empty string
    // rather than throwing.
    EXPECT_EQ(obj.objectName(), "");
    EXPECT_EQ(obj.getName(), "");
}

TEST(KJSONElement, WrongTypesThrowTheirTexts)
{
    const KJSONRoot root(QByteArray(R"({"s":"x","num":1,"list":[1,"a"],"o":{}})"));
    const KJSONElement obj = root.toElement();
    // The doubled space belongs to the message. Only the string and the array list readers put the
    // element's name into it; the boolean and number readers do not.
    EXPECT_EQ(thrownText([&] { obj.namedObject("s").toBool(); }), "Element is not of  type bool");
    EXPECT_EQ(thrownText([&] { obj.namedObject("s").toInt(); }), "Element is not of  type number");
    EXPECT_EQ(thrownText([&] { obj.namedObject("s").toDouble(); }), "Element is not of  type number");
    EXPECT_EQ(thrownText([&] { obj.namedObject("num").toString(); }), "Element num is not of  type string");
    // An array item has no name, so the place of the name stays empty and two spaces meet after
    // "Element".
    EXPECT_EQ(thrownText([&] { obj.namedObject("list").arrayItem(0).toString(); }), "Element  is not of  type string");
    // Here the list itself is fine and its first item, the number 1, is refused, so the text is
    // that of the unnamed item and not of "list".
    EXPECT_EQ(thrownText([&] { obj.namedObject("list").toStringList(); }), "Element  is not of  type string");
    EXPECT_EQ(thrownText([&] { obj.namedObject("o").toStringList(); }), "Element o is not of  type Array");
    EXPECT_EQ(thrownText([&] { obj.namedObject("missing"); }), "Could not find named object 'missing'");
    EXPECT_EQ(thrownText([&] { obj.arrayItem(0); }), "Element is not of type array!");
    EXPECT_EQ(thrownText([&] { obj.arraySize(); }), "Element is not of type array!");
}

TEST(KJSONElement, ArrayIndexIsBounded)
{
    const KJSONRoot root(QByteArray("[10,20,30]"));
    const KJSONElement array = root.toElement();
    ASSERT_EQ(array.arraySize(), 3);
    EXPECT_EQ(array.arrayItem(2).toInt(), 30);
    // Three items make 0 to 2 the valid indexes; the first value on either side must throw instead
    // of returning an element without a node.
    EXPECT_EQ(thrownText([&] { array.arrayItem(-1); }), "JSON Index out of bounds!");
    EXPECT_EQ(thrownText([&] { array.arrayItem(3); }), "JSON Index out of bounds!");
}

TEST(KJSONElement, ElementWithoutNodeThrowsExceptOnItsSnapshot)
{
    // An element without a node is a legal value, used as the end mark of a child walk. Its
    // snapshot can be read: type -1, empty name, invalid value.
    KJSONElement none(nullptr);
    EXPECT_FALSE(none.isOk());
    EXPECT_EQ(none.getType(), -1);
    EXPECT_TRUE(none.getName().isEmpty());
    EXPECT_FALSE(none.getValue().isValid());
    EXPECT_FALSE(none.nextChild().isOk());

    // Each call sits in its own function because the first exception would otherwise end the
    // sequence and leave the later calls untested.
    const std::function<void()> operations[] = {
        [&] { none.isNull(); },
        [&] { none.isEmpty(); },
        [&] { none.toString(); },
        [&] { none.hasObject("a"); },
        [&] { none.objectName(); },
        [&] { none.firstChild(); },
        // Throws before making the number: the sanitizer run reports a leak otherwise.
        [&] { none.append("a", 1); },
        [&] { none.appendNull("a"); },
        [&] { none.arrayAppend(1); },
        [&] { none.format(false); },
        [&] { none.append("a", QStringList()); },
    };
    for (const auto& op : operations)
        EXPECT_EQ(thrownText(op), "NULL json pointer!");
}

TEST(KJSONElement, NameLookupIgnoresAsciiCaseAndTakesTheFirst)
{
    // The repeated "a" stays legal input, and lookup returns the first, 1. A name must match in
    // full, so "nam" does not find "name".
    const KJSONRoot root(QByteArray(R"({"name":"lower","a":1,"a":2,"list":["x"]})"));
    const KJSONElement obj = root.toElement();
    EXPECT_EQ(obj.namedObject("Name").toString(), "lower");
    EXPECT_EQ(obj.namedObject("NAME").getName(), "name");
    EXPECT_EQ(obj.namedObject("a").toInt(), 1);
    EXPECT_TRUE(obj.hasObject("LIST"));
    EXPECT_FALSE(obj.hasObject("nam"));
    // Array items have no name and never match, also not the empty name.
    EXPECT_FALSE(obj.namedObject("list").hasObject(""));
}

TEST(KJSONElement, IsEmptyMeansNoChildren)
{
    const KJSONRoot root(QByteArray(R"({"s":"x","o":{},"full":{"k":1},"a":[]})"));
    const KJSONElement obj = root.toElement();
    // The string "x" counts as empty because isEmpty() looks at children and not at the text.
    EXPECT_TRUE(obj.namedObject("s").isEmpty());
    EXPECT_TRUE(obj.namedObject("o").isEmpty());
    EXPECT_TRUE(obj.namedObject("a").isEmpty());
    EXPECT_FALSE(obj.namedObject("full").isEmpty());
}

TEST(KJSONElement, ChildWalkVisitsEachChildOnceThenStops)
{
    KJSONRoot root(QByteArray("[1,2]"));
    KJSONElement array = root.toElement();
    // The position of a walk belongs to the element firstChild() was called on. Before that call,
    // and again after the last child, nextChild() returns an element that is not ok, however often
    // it is asked.
    EXPECT_FALSE(array.nextChild().isOk()) << "no walk started yet";
    EXPECT_EQ(array.firstChild().toInt(), 1);
    EXPECT_EQ(array.nextChild().toInt(), 2);
    EXPECT_FALSE(array.nextChild().isOk());
    EXPECT_FALSE(array.nextChild().isOk());

    KJSONRoot empty(5);
    KJSONElement e = empty.toElement();
    EXPECT_FALSE(e.firstChild().isOk());

    KJSONRoot obj(QByteArray(R"({"a":1,"b":"x"})"));
    KJSONElement o = obj.toElement();
    QStringList names;
    // The next step is asked of the parent o, not of child, because o holds the position.
    for (KJSONElement child = o.firstChild(); child.isOk(); child = o.nextChild())
        names << child.getName();
    EXPECT_EQ(names, QStringList({"a", "b"}));
}

TEST(KJSONElement, StringListReadsArraysOfStrings)
{
    const KJSONRoot root(QByteArray(R"({"l":["a","b",""],"e":[]})"));
    // The empty string is a proper item and must not be dropped from the list.
    EXPECT_EQ(root.toElement().namedObject("l").toStringList(), QStringList({"a", "b", ""}));
    EXPECT_TRUE(root.toElement().namedObject("e").toStringList().isEmpty());
}

TEST(KJSONElement, AppendChoosesTheNodeByType)
{
    KJSONRoot root(6);
    KJSONElement obj = root.toElement();
    // The type number, not the value's own type, picks the node. Type 3 goes through an integer
    // here, so 2.5 becomes 2 and "abc" becomes 0; types 0 to 2 ignore the value, and type 4 turns
    // 42 into "42". The unknown type 7 and the object without a node add nothing, so nine calls
    // leave seven members.
    obj.append(KJSONElement("half", 2.5, 3))
        .append(KJSONElement("neg", -2.5, 3))
        .append(KJSONElement("word", QStringLiteral("abc"), 3))
        .append(KJSONElement("f", true, 0))
        .append(KJSONElement("t", false, 1))
        .append(KJSONElement("n", 5, 2))
        .append(KJSONElement("s", 42, 4))
        .append(KJSONElement("ignored", 1, 7))
        .append(KJSONElement("noNode", QVariant(), 6));
    EXPECT_EQ(compact(obj), R"({"half":2,"neg":-2,"word":0,"f":false,"t":true,"n":null,"s":"42"})");

    KJSONRoot arrayRoot(5);
    KJSONElement array = arrayRoot.toElement();
    // Unlike append(), arrayAppend() keeps the fraction of 2.5. Names are dropped, as array items
    // have none.
    array.arrayAppend(KJSONElement("unused", 2.5, 3))
        .arrayAppend(KJSONElement("x", true, 0))
        .arrayAppend(7)
        .arrayAppend(QStringLiteral("s"));
    EXPECT_EQ(compact(array), R"([2.5,false,7,"s"])");
}

TEST(KJSONElement, ConvenienceAddersAndDuplicateNames)
{
    KJSONRoot root(6);
    KJSONElement obj = root.toElement();
    // Adding under a name already present does not replace it: both "v" members are printed, and
    // lookup finds the first. A null char pointer is stored as an empty string, and an empty list
    // as an empty array.
    obj.append("v", QStringLiteral("first"))
        .append("v", "second")
        .append("nullText", static_cast<const char*>(nullptr))
        .append("i", -3)
        .append("l", 5000000000L)
        .append("u", 7UL)
        .appendNumber("d", 0.25)
        .append("list", QStringList({"a", "b"}))
        .append("none", QStringList())
        .appendNull("z");
    EXPECT_EQ(compact(obj), R"({"v":"first","v":"second","nullText":"","i":-3,"l":5000000000,"u":7,"d":0.25,)"
                            R"("list":["a","b"],"none":[],"z":null})");
    EXPECT_EQ(obj.namedObject("v").toString(), "first");
}

TEST(KJSONElement, NullsOnArraysAndObjects)
{
    KJSONRoot arrayRoot(5);
    // On an array appendNull() disregards its name, so both calls add a plain null.
    arrayRoot.toElement().appendNull("ignored").arrayAppendNull();
    EXPECT_EQ(compact(arrayRoot.toElement()), "[null,null]");

    KJSONRoot objectRoot(6);
    KJSONElement obj = objectRoot.toElement();
    EXPECT_EQ(thrownText([&] { obj.arrayAppendNull(); }), "Can not array append NULL to non array element");
    // The refused call must leave the object as it was.
    EXPECT_EQ(compact(obj), "{}");
}

TEST(KJSONElement, DetachedNodesJoinTheTreeTheyAreAppendedTo)
{
    KJSONRoot root(6);
    KJSONElement obj = root.toElement();
    KJSONElement child = KJSONElement::createObject("child");
    EXPECT_EQ(child.getType(), 6);
    EXPECT_EQ(child.getName(), "child");
    // The name is lost once this array becomes an item of another array, as the printed [[1]]
    // shows.
    KJSONElement items = KJSONElement::createArray("ignoredInArray");
    EXPECT_EQ(items.getType(), 5);
    items.arrayAppend(1);
    obj.append(child);
    child.append("k", "v"); // still usable for building after it was attached
    KJSONElement list = KJSONElement::createArray("list");
    list.arrayAppend(items);
    obj.append(list);
    EXPECT_EQ(compact(obj), R"({"child":{"k":"v"},"list":[[1]]})");
    EXPECT_EQ(obj.namedObject("child").objectName(), "child");
}

TEST(KJSONElement, FormatPrintsCompactOrSpreadOverLines)
{
    KJSONRoot root(6);
    KJSONElement obj = root.toElement();
    obj.appendNumber("a", 1).append("b", "x");
    EXPECT_EQ(obj.format(false), R"({"a":1,"b":"x"})");
    const QString pretty = obj.format(true);
    // The exact layout is left open; the spread form must only break lines and parse back to the
    // same compact text.
    EXPECT_GE(pretty.count('\n'), 2);
    EXPECT_EQ(KJSONRoot(pretty).toElement().format(false), obj.format(false));

    // The raw buffer belongs to the caller and is released with free(), not delete.
    char* raw = obj.formatRaw(false);
    EXPECT_STREQ(raw, R"({"a":1,"b":"x"})");
    std::free(raw);
}

TEST(KJSONElement, SnapshotsDoNotFollowLaterChanges)
{
    KJSONRoot root(QByteArray(R"({"a":"before"})"));
    KJSONElement a = root.toElement().namedObject("a");
    KJSONElement copy = a;
    EXPECT_EQ(copy.getValue().toString(), "before");
    // The tree grows through another element, yet the copied element keeps its value and its node
    // stays readable.
    root.toElement().append("b", 1);
    EXPECT_EQ(copy.getValue().toString(), "before");
    EXPECT_EQ(copy.toString(), "before");
}

TEST(KJSONElement, NonAsciiTextSurvivesWhateverTheLocaleEncoding)
{
    QTextCodec* previous = QTextCodec::codecForLocale();
    // ISO-8859-1 has no euro sign, so a conversion through the locale codec anywhere on the way
    // would lose it and show up in the comparison.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("ISO-8859-1"));
    const QString cafe = QString::fromUtf8("caf\xC3\xA9 \xE2\x82\xAC");
    KJSONRoot root(6);
    root.toElement().append(cafe, cafe);
    const QString text = root.toElement().format(false);
    const KJSONRoot parsed(text);
    const KJSONElement member = parsed.toElement().namedObject(cafe);
    // The codec is set for the whole process. It is put back only after building, printing,
    // parsing and lookup have all run under the foreign one.
    QTextCodec::setCodecForLocale(previous);
    EXPECT_EQ(member.toString(), cafe);
    EXPECT_EQ(member.getName(), cafe);
    EXPECT_EQ(text.toUtf8(), QByteArray("{\"caf\xC3\xA9 \xE2\x82\xAC\":\"caf\xC3\xA9 \xE2\x82\xAC\"}"));
}

TEST(KJSONRoot, OutsideTextNestedBeyondTheParsersLimitHasNoTree)
{
    // The reader of every JSON text from outside: its parser stops at 1000
    // levels, so a deep text can neither exhaust the stack nor the tree's
    // recursive release.
    for (const QByteArray& open : {QByteArray("["), QByteArray("{\"a\":")}) {
        const QByteArray close = open == "[" ? QByteArray("]") : QByteArray("}");
        const KJSONRoot deep(open.repeated(200000) + "1" + close.repeated(200000));
        EXPECT_EQ(thrownText([&] { deep.toElement(); }), "NULL json pointer!") << open.constData();
        // With 999 levels around the number the text stays inside the limit, which shows that the
        // deep one fails for its depth and not for its form.
        const KJSONRoot within(open.repeated(999) + "1" + close.repeated(999));
        EXPECT_NO_THROW(within.toElement()) << open.constData();
    }
}
