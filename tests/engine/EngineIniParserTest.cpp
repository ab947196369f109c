// The engine's ini parser against PHP 8.2's own: each text of the tables is
// read by both, the engine's parser with PHP's array callbacks rebuilt here
// and the machine's php8.2 with parse_ini_string (parse_ini_file for a text
// that holds a NUL, which a string would end at), in the three scanner
// modes, with and without sections; both refuse it, or both give the same
// array.

#include "kovo_internal.h"

#include <gtest/gtest.h>

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

namespace {

class EngineIniParser : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        kovo_engine_startup();
        kovo_engine_register_core_ini();
        qputenv("KOVO_INI_TEST_VAR", "from env");
    }
    void TearDown() override { KovoRecord::take(); }
};

// ---------------------------------------------------------------------------
// The array parse_ini_string makes, built from the parser's callbacks.

struct Node;
struct Key {
    bool isInt = false;
    long long number = 0;
    std::string text;
    bool operator==(const Key &o) const { return isInt == o.isInt && (isInt ? number == o.number : text == o.text); }
};
struct Node {
    enum Kind { Text, Long, Double, True, False, Null, Array } kind = Array;
    std::string text;
    long long number = 0;
    double real = 0;
    std::vector<std::pair<Key, Node>> items;

    Node *find(const Key &k)
    {
        for (auto &item : items) {
            if (item.first == k) {
                return &item.second;
            }
        }
        return nullptr;
    }
    void update(const Key &k, Node n)
    {
        if (Node *there = find(k)) {
            *there = std::move(n);
        } else {
            items.emplace_back(k, std::move(n));
        }
    }
    void append(Node n)
    {
        long long next = 0;
        for (const auto &item : items) {
            if (item.first.isInt && item.first.number >= next) {
                next = item.first.number + 1;
            }
        }
        Key k;
        k.isInt = true;
        k.number = next;
        items.emplace_back(k, std::move(n));
    }
};

Node nodeOf(const kval *v)
{
    Node n;
    switch (KV_TYPE(v)) {
    case KOVO_IS_STRING:
        n.kind = Node::Text;
        n.text.assign(KV_STRVAL(v), KV_STRLEN(v));
        break;
    case KOVO_IS_LONG:
        n.kind = Node::Long;
        n.number = KV_LVAL(v);
        break;
    case KOVO_IS_DOUBLE:
        n.kind = Node::Double;
        n.real = KV_DVAL(v);
        break;
    case KOVO_IS_TRUE:
        n.kind = Node::True;
        break;
    case KOVO_IS_FALSE:
        n.kind = Node::False;
        break;
    default:
        n.kind = Node::Null;
        break;
    }
    return n;
}

std::string textOf(const kval *v)
{
    return KV_IS_STRING(v) ? std::string(KV_STRVAL(v), KV_STRLEN(v)) : std::string();
}

// A decimal integer key as PHP's symbol tables take one: no sign but "-",
// no leading zero, no "-0", within 64 bits.
Key symbolKey(const std::string &s)
{
    Key k;
    k.text = s;
    size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
    bool digits = i < s.size();
    for (size_t j = i; j < s.size(); j++) {
        digits = digits && s[j] >= '0' && s[j] <= '9';
    }
    if (!digits || (s[i] == '0' && s.size() > i + 1) || s == "-0" || s.size() - i > 19) {
        return k;
    }
    errno = 0;
    long long n = strtoll(s.c_str(), nullptr, 10);
    if (errno != ERANGE) {
        k.isInt = true;
        k.number = n;
    }
    return k;
}

struct Collected {
    bool sections = false;
    Node top;
    Node *section = nullptr;
};

void simpleCallback(kval *arg1, kval *arg2, kval *arg3, int type, Node &arr)
{
    if (!arg2) {
        return; // a name without a value
    }
    if (type == KOVO_INI_PARSER_ENTRY) {
        arr.update(symbolKey(textOf(arg1)), nodeOf(arg2));
    } else if (type == KOVO_INI_PARSER_POP_ENTRY) {
        const std::string base = textOf(arg1);
        Key k = symbolKey(base);
        if (base.size() > 1 && base[0] == '0') {
            k.isInt = false;
        }
        Node *list = arr.find(k);
        if (!list) {
            arr.items.emplace_back(k, Node());
            list = &arr.items.back().second;
        }
        if (list->kind != Node::Array) {
            *list = Node();
        }
        if (!arg3 || textOf(arg3).empty()) {
            list->append(nodeOf(arg2));
        } else {
            list->update(symbolKey(textOf(arg3)), nodeOf(arg2));
        }
    }
}

void collect(kval *arg1, kval *arg2, kval *arg3, int type, void *arg)
{
    Collected *c = static_cast<Collected *>(arg);
    if (!c->sections) {
        simpleCallback(arg1, arg2, arg3, type, c->top);
        return;
    }
    if (type == KOVO_INI_PARSER_SECTION) {
        Key k = symbolKey(textOf(arg1));
        c->top.update(k, Node());
        c->section = c->top.find(k);
        return;
    }
    simpleCallback(arg1, arg2, arg3, type, c->section ? *c->section : c->top);
}

std::string hex(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The form the PHP side prints (below).
std::string serialize(const Node &n)
{
    switch (n.kind) {
    case Node::Text:
        return "s" + hex(n.text);
    case Node::Long:
        return "i" + std::to_string(n.number);
    case Node::Double: {
        unsigned char bytes[8];
        memcpy(bytes, &n.real, 8);
        std::string big;
        for (int i = 7; i >= 0; i--) {
            big += char(bytes[i]);
        }
        return "d" + hex(big);
    }
    case Node::True:
        return "T";
    case Node::False:
        return "F";
    case Node::Null:
        return "N";
    case Node::Array:
        break;
    }
    std::string out = "[";
    for (const auto &item : n.items) {
        out += item.first.isInt ? "i" + std::to_string(item.first.number) : "s" + hex(item.first.text);
        out += "=" + serialize(item.second) + ",";
    }
    return out + "]";
}

const char *const kModes[] = {"INI_SCANNER_NORMAL", "INI_SCANNER_RAW", "INI_SCANNER_TYPED"};

std::string engineReading(const std::string &text, int mode, bool sections)
{
    Collected c;
    c.sections = sections;
    char error[256];
    if (kovo_parse_ini_text(text.data(), text.size(), mode, collect, &c, error, sizeof error) != KOVO_SUCCESS) {
        return "REFUSED";
    }
    return serialize(c.top);
}

// What parse_ini_string, or parse_ini_file of a file holding the text, makes
// of each "<mode> <sections> <hex text> <file>" line.
const char kPhpReader[] = R"php(
function ser($v) {
    if (is_array($v)) {
        $o = '[';
        foreach ($v as $k => $x) {
            $o .= (is_int($k) ? 'i' . $k : 's' . bin2hex($k)) . '=' . ser($x) . ',';
        }
        return $o . ']';
    }
    if (is_string($v)) return 's' . bin2hex($v);
    if (is_int($v)) return 'i' . $v;
    if (is_float($v)) return 'd' . bin2hex(pack('E', $v));
    if (is_bool($v)) return $v ? 'T' : 'F';
    return 'N';
}
while (($line = fgets(STDIN)) !== false) {
    [$mode, $sections, $text, $file] = explode(' ', rtrim($line, "\n"));
    if ($file === '1') {
        $path = tempnam(sys_get_temp_dir(), 'ini');
        file_put_contents($path, hex2bin($text));
        $r = @parse_ini_file($path, $sections === '1', constant($mode));
        unlink($path);
    } else {
        $r = @parse_ini_string(hex2bin($text), $sections === '1', constant($mode));
    }
    echo $r === false ? 'REFUSED' : ser($r), "\n";
}
)php";

struct Case {
    const char *group;
    std::string text;
};

// The readings of PHP 8.2, one line of output per (text, mode, sections).
std::vector<std::string> phpReadings(const std::vector<Case> &cases, QString *problem)
{
    const QString php = QStandardPaths::findExecutable(QStringLiteral("php8.2"));
    if (php.isEmpty()) {
        *problem = QStringLiteral("php8.2 is not installed (scripts/install-deps.sh installs it)");
        return {};
    }
    QByteArray input;
    for (const Case &c : cases) {
        for (const char *mode : kModes) {
            for (int sections = 0; sections < 2; sections++) {
                input += QByteArray(mode) + ' ' + QByteArray::number(sections) + ' '
                         + QByteArray::fromStdString(c.text).toHex() + ' '
                         + (c.text.find('\0') != std::string::npos ? '1' : '0') + '\n';
            }
        }
    }
    QProcess process;
    process.start(php, {QStringLiteral("-n"), QStringLiteral("-r"), QString::fromLatin1(kPhpReader)});
    if (!process.waitForStarted(60000)) {
        *problem = QStringLiteral("php8.2 did not start: %1").arg(process.errorString());
        return {};
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished(10000);
        *problem = QStringLiteral("php8.2 did not finish in two minutes");
        return {};
    }
    const QByteArray output = process.readAllStandardOutput();
    std::vector<std::string> lines;
    for (const QByteArray &line : output.split('\n')) {
        lines.push_back(line.toStdString());
    }
    if (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    if (process.exitCode() != 0 || lines.size() != cases.size() * 6) {
        *problem = QStringLiteral("php8.2 ended with %1 and %2 lines: %3")
                       .arg(QString::number(process.exitCode()), QString::number(lines.size()),
                            QString::fromUtf8(process.readAllStandardError()));
        return {};
    }
    return lines;
}

std::string shown(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    return out;
}

void compareWithPhp(const std::vector<Case> &cases)
{
    QString problem;
    const std::vector<std::string> php = phpReadings(cases, &problem);
    ASSERT_TRUE(problem.isEmpty()) << problem.toStdString();
    size_t i = 0;
    for (const Case &c : cases) {
        for (int mode = 0; mode < 3; mode++) {
            for (int sections = 0; sections < 2; sections++) {
                EXPECT_EQ(engineReading(c.text, mode, sections != 0), php[i])
                    << c.group << ": \"" << shown(c.text) << "\" in " << kModes[mode]
                    << (sections ? " with sections" : "");
                i++;
            }
        }
    }
}

// Each a line of an ini file, with its line end.
std::vector<Case> lines(const char *group, std::initializer_list<const char *> texts)
{
    std::vector<Case> cases;
    for (const char *t : texts) {
        cases.push_back({group, std::string(t) + "\n"});
    }
    return cases;
}

} // namespace

// What PHP refuses is refused: an operator or parenthesis where a value's
// word stands, "=" in a value, a boolean followed by more, an unclosed ${.
TEST_F(EngineIniParser, WhatPhpRefusesIsRefused)
{
    std::vector<Case> cases = lines("refused by PHP", {
        "kovo.temp_dir=/tmp/t(4)", "kovo.temp_dir=/tmp/t~5", "kovo.log_dir=|", "kovo.user_name=\"x\"YES",
        "kovo.statsd_connection_string=host=1.2.3.4", "a=On # keep it on", "a=(a", "a=a)", "a=on^false",
        "a=${HOME", "a=${}", "a=!", "a=~", "a=(1", "a=()", "a=1|", "a=|1", "a=1||2", "a=(1)(2)", "a=(1) 2",
        "a=1 (2)", "a=\"a\"(1)", "a=-(1)", "a=a!b", "a=yes no", "a=NULL x", "a=b=c", "a==1", "=1", " =1",
        "a\"b=1", "a{b=1", "a}b=1", "a$b=1", "a!b=1", "a~b=1", "yes", "yes=1", "null=1", "none=2", "[sec",
        "[a;b]", "a[x=1", "a[x]", "a[x]y=1", "\t[x]=1", "a=\"${HOME\"", "a='abc", "a=\"abc",
        "a=x$\nb=2", "a=x\"y", "a=E_ALL|(", "a=1&&2",
    });
    compareWithPhp(cases);
}

// What PHP takes gets PHP's value: a backslash before the closing quote at
// the line's end, a quote inside single quotes, a lone single quote (the
// rest of the text is not read), quotes and words joined, comments.
TEST_F(EngineIniParser, WhatPhpTakesGetsItsValue)
{
    std::vector<Case> cases = lines("taken by PHP", {
        "a=\"C:\\dir\\\"", "a='a\\'b'", "a=a'b", "a=a'b\nb=2", "a=\"a\\\"b\"", "a=\"a\\\\\"", "a=\"\\\"",
        "a=\" x \"", "a=  \"x\"  y  ", "a=x\"y\"", "a='x'y", "a='x' 'y'", "a=''", "a=\"\"", "a=\"\" \"\"",
        "a= x \"y\" z ", "a=\"a\" b", "a=x;c", "a=x ;c", "a=\"x;y\"", "a=\"a${HOME}b\"", "a=\"a\\$b\"",
        "a=\"a\\nb\"", "a=\"multi\nline\"", "a='multi\nline'", "a=#x", "#comment", "# a=1", "a", "a b",
        "a=", "a=;c", "a = b ; c", "a=x$", "a=$", "a=$a", "a=a$b", "a=x$ y", "a=x$;y", "a=x$\"y",
        "a=x$\\{", "a=x$\\", "a=a\\$b", "a=a:b", "a=a,b", "a=a{b", "a=a}b", "a=a[b", "a=a]b", "a=-5", "a=-a",
        "a=.5", "a=1.", "a=1.5 x", "a=99999999999999999999", "a=9223372036854775807", "a=012", "a=1e5",
        "a=-0", "a=12345678901234567890.5", "a=1234567890123456789.5", "a=00000000000000000000123.5", "a=1 2", "a=1\t2", "a=\t1", "a=1 \t", "a=yes", "a=yesterday", "a=TRUE", "a=True ", "a=on ;c",
        "a=null", "a=none", "a=off", "a=\"on\"", "a=\"yes\"", "on x=1", "Yesterday=1", "  a=1", "a b=1",
        "a=NO", "a=nOnE", "a=nonex", "a=Nul", "a=nullx", "a=oN", "a=OFFon", "a=onoff", "a=FALSEly", "a=tru",
        "a=no\t", "a=@yes", "a=[yes", "NO=1", "None x=1",
        "a'b=1", "a\\b=1", "a.b-c/d:e=1", "a@b=1", "a?b=1", "a<b>=1", "a%b=1", "a,b=1", "a+b*c=1",
        "kovo.user_webserver_port 10090", "kovo.temp_dir \"/elsewhere\"",
    });
    compareWithPhp(cases);
}

// Bit expressions: operands read as atoi reads them, in base 10, into a C
// int; a left operand may hold blanks, "$" and ":"; all three operators
// bind alike from the left and ~ and ! tighter; constants the engine
// defines are resolved.
TEST_F(EngineIniParser, ExpressionsCountAsPhpCounts)
{
    std::vector<Case> cases = lines("expressions", {
        "a=010|0", "a=0x1A|0", "a=a b|2", "a=a$b|2", "a=a:b|2", "a=2147483648|0", "a=4294967297|0",
        "a=99999999999999999999|0", "a=-1|0", "a=~0", "a=1|2&4", "a=1&2|4", "a=1^3|4", "a=!0", "a=!1|2",
        "a=~1|2", "a=!!5", "a=~~5", "a=~(1|2)", "a=((1))", "a=1.5|0", "a=1|1.5", "a=E_ALL", "a=E_ALL & ~E_NOTICE",
        "a=E_ALL&~E_NOTICE", "a=E_ALL|E_STRICT", "a=~E_ALL", "a=E_ALL E_ALL|0", "a=E_ALLX", "a=E_ALL.x",
        "a=\"E_ALL\"|1", "a='3'|1", "a=${KOVO_INI_TEST_VAR}|0", "a=  1 | 2  ", "a=1 ;|2", "a=(1 2)|0",
    });
    compareWithPhp(cases);
}

// ${VAR}: PHP's configuration, else the environment; blanks around the
// name go; in double quotes too, not in single quotes.
TEST_F(EngineIniParser, VariablesComeFromTheEnvironment)
{
    std::vector<Case> cases = lines("variables", {
        "a=${KOVO_INI_TEST_VAR}", "a=${ KOVO_INI_TEST_VAR }", "a=${KOVO_INI_TEST_VAR}x", "a=x${KOVO_INI_TEST_VAR}",
        "a=\"<${KOVO_INI_TEST_VAR}>\"", "a='${KOVO_INI_TEST_VAR}'", "a=${KOVO_INI_NOT_SET}", "a=${a b}",
        "a[${KOVO_INI_TEST_VAR}]=1", "[${KOVO_INI_TEST_VAR}]\nb=1",
    });
    compareWithPhp(cases);
}

// Line ends: CR, LF and CR LF each end a line, one text holds many lines,
// a byte-order mark at the start is passed over.
TEST_F(EngineIniParser, EveryLineEndEndsALine)
{
    std::vector<Case> cases = lines("line ends", {
        "kovo.node_id=3\rkovo.log_dir=/x", "kovo.node_id=3\r\nkovo.log_dir=/x", "a=1\r\rb=2", "a=x\r\n",
        "a=\"x\"\r\nb=\"C:\\dir\\\"\r\nc=1", "a=1 ;c\rb=2", "[s]\rb=1", "a[]=1\ra[]=2", "a=1\na=2", "a=1\na[]=2",
        "\xef\xbb\xbf" "a=1", "a=1|\r2", "a=x\r=2",
    });
    compareWithPhp(cases);
}

// Sections and offsets: keys in brackets, constants resolved in offsets,
// not in section names; a section may be followed by an entry on its line.
TEST_F(EngineIniParser, SectionsAndOffsetsAsPhpMakesThem)
{
    std::vector<Case> cases = lines("sections and offsets", {
        "[sec]\na=1", "[sec] b=1", "[ a ]\nb=1", "[a\\]b]\nc=1", "[$x]\nb=1", "[a\"b\"c]\nb=1", "[a'b'c]\nb=1",
        "[E_ALL]\nb=1", "[]\nb=1", "[1]\nb=1", "a[]=1", "a[x]=1", "a[ x ]=1", "a [x]=1", "a[x] =1", "a[E_ALL]=1",
        "a[$x]=1", "a['x']=1", "a[\"x\"]=1", "a[]=", "a[1]=x", "a[01]=x", "a[-1]=x", "1=x", "01=x", "  [x]=1",
        "a[]=1\na[]=2", "a=1\na[]=2", "a[x]=On", "a[x]=\"q\" w",
    });
    compareWithPhp(cases);
}

// The same without the line end, as a text ends: a comment, a "$" or a
// single quote there ends the input.
TEST_F(EngineIniParser, TheEndOfTheTextEndsItsLastLine)
{
    std::vector<Case> cases;
    for (const char *t : {"a=1", "a=1 ", "a=1 ;c", "a=x ;c", "a=x$", "a=x$\\", "[sec", "[sec]", "a='x", "a=\"x",
                          "a=${HOME", "a=1|", "; only", "a=\"C:\\dir\\\"", "a[x]=1", "a=on", "a=\"x\" ", "a"}) {
        cases.push_back({"text end", t});
    }
    compareWithPhp(cases);
}

// A file's NUL bytes are characters: of a name, a section, an offset or a
// quoted string; elsewhere in a value one ends it.
TEST_F(EngineIniParser, NulBytesOfAFileReadAsPhpReadsThem)
{
    std::vector<Case> cases;
    for (const char *t : {"a=x\1y\nb=2\n", "a=\"x\1y\"\nb=2\n", "a=1 \1\nb=2\n", "a=1\n\1b=2\n", "a\1=1\nb=2\n",
                          "[a\1b]\nc=1\n", "a[\1]=1\nb=2\n", "a=${\1}\nb=2\n", "a=x ;\1\nb=2\n", "a=x\1",
                          "a=\"x\"\1z\nb=2\n", "\1"}) {
        std::string text(t);
        for (char &ch : text) {
            if (ch == '\1') {
                ch = '\0';
            }
        }
        cases.push_back({"NUL in a file", text});
    }
    compareWithPhp(cases);
}

// Constants PHP defines and the engine does not stay words; the engine's
// own are those of the error levels and its version.
TEST_F(EngineIniParser, ConstantsTheEngineDoesNotDefineStayWords)
{
    for (const char *name : {"PHP_INT_MAX", "M_PI", "PHP_EOL"}) {
        EXPECT_EQ(engineReading(std::string("a=") + name + "\n", KOVO_INI_SCANNER_NORMAL, false),
                  "[s61=s" + hex(name) + ",]");
    }
}

// A syntax error is raised as a warning naming the file and line, and the
// entries before it are delivered; the quiet entry point only says why.
TEST_F(EngineIniParser, ASyntaxErrorNamesItsReasonAndLine)
{
    Collected c;
    KovoRecord::take();
    EXPECT_EQ(kovo_parse_ini_string("ok = 1\n\nnot=)entry\nlater = 2\n", 1, KOVO_INI_SCANNER_NORMAL, collect, &c),
              KOVO_FAILURE);
    EXPECT_EQ(serialize(c.top), "[s6f6b=s31,]") << "the entries before the faulty line are delivered";
    QJsonArray record = KovoRecord::take();
    ASSERT_FALSE(record.isEmpty());
    EXPECT_EQ(record.last().toObject().value("message").toString(),
              "syntax error, unexpected ')' in Unknown on line 3");

    char error[64];
    EXPECT_EQ(kovo_parse_ini_text("a=b=c", 5, KOVO_INI_SCANNER_NORMAL, collect, &c, error, sizeof error),
              KOVO_FAILURE);
    EXPECT_STREQ(error, "syntax error, unexpected '='");
    EXPECT_TRUE(KovoRecord::take().isEmpty()) << "nothing is raised";
    char small[8];
    EXPECT_EQ(kovo_parse_ini_text("a=(", 3, KOVO_INI_SCANNER_NORMAL, collect, &c, small, sizeof small),
              KOVO_FAILURE);
    EXPECT_STREQ(small, "syntax ");
}
