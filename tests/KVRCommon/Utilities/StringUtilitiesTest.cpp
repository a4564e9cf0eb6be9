/*
 * Tests KVRStringUtilities with GoogleTest. The functions covered are substring search with
 * optional case sensitivity, replacement of several targets in turn, URL encoding and decoding,
 * escaping of the XML ampersand, and two ways of stripping HTML tags. Most tests are tables of
 * input and expected output run in a loop, with the input streamed into the failure message. A
 * PrintTo overload makes failing QString comparisons print as quoted text.
 */
#include "KVRCommon/KVRInternalInconsistencyError.h"
#include "KVRCommon/KVRStringUtilities.h"

#include <gtest/gtest.h>

#include <ostream>

// GoogleTest finds PrintTo through argument-dependent lookup, so it must sit in QString's
// namespace, which is Qt's own namespace when Qt is built with one.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace KVRStringUtilities;

TEST(StringUtilities, containsStringCaseSensitive)
{
    EXPECT_TRUE(containsStringCaseSensitive("YouTube</upnp:author>", "YouTube", true));
    EXPECT_FALSE(containsStringCaseSensitive("YouTube</upnp:author>", "youtube", true));
    EXPECT_TRUE(containsStringCaseSensitive("YouTube</upnp:author>", "youtube", false));
    EXPECT_FALSE(containsStringCaseSensitive("YouTube", "Tube2", false));
    // An empty text is never found.
    EXPECT_FALSE(containsStringCaseSensitive("YouTube", "", true));
    EXPECT_FALSE(containsStringCaseSensitive("", "", false));
}

TEST(StringUtilities, replacingWorksTargetByTargetOnEarlierResults)
{
    // Targets are replaced one after another over the whole string: "a-b" becomes "b-b" after a→b,
    // then "c-c" after b→c.
    EXPECT_EQ(stringByReplacingOccurrencesOfStringsWithStrings("%name% plays %title%", {"%name%", "%title%"},
                                                               {"The TV", "a song"}),
              "The TV plays a song");
    // The second replacement also acts on what the first produced.
    EXPECT_EQ(stringByReplacingOccurrencesOfStringsWithStrings("a-b", {"a", "b"}, {"b", "c"}), "c-c");
    // Every occurrence, case-sensitively.
    EXPECT_EQ(stringByReplacingOccurrencesOfStringsWithStrings("xXxX", {"x"}, {"y"}), "yXyX");
    // An empty target replaces nothing.
    EXPECT_EQ(stringByReplacingOccurrencesOfStringsWithStrings("abc", {"", "b"}, {"!", "B"}), "aBc");
}

TEST(StringUtilities, replacingWithMismatchedListsRaisesTheInconsistencyError)
{
    // Each pair has lists of unequal length or two empty lists, and two empty lists are treated as
    // mismatched too.
    const std::pair<QStringList, QStringList> bad[] = {
        {{"a", "b"}, {"c"}},
        {{"a"}, {"b", "c"}},
        {{}, {}},
        {{"a"}, {}},
    };
    for (const auto& [targets, replacements] : bad) {
        try {
            // Reaching the next line means nothing was thrown. ADD_FAILURE records that without
            // ending the loop, so every pair is tried.
            stringByReplacingOccurrencesOfStringsWithStrings("abc", targets, replacements);
            ADD_FAILURE() << "no error for " << targets.size() << " targets and " << replacements.size()
                          << " replacements";
        } catch (const KVRInternalInconsistencyError& error) {
            // The exact message is checked, not only the type.
            EXPECT_STREQ(error.what(), "The targets and replacements arrays lengths don't match");
        }
    }
    // EXPECT_THROW with std::logic_error catches the inconsistency error, so that error derives
    // from std::logic_error.
    EXPECT_THROW(stringByReplacingOccurrencesOfStringsWithStrings("abc", {"a"}, {}), std::logic_error);
}

TEST(StringUtilities, urlEncodingNeverEscapesTwice)
{
    // Existing escapes are decoded first and the result is encoded again. So "%2F" turns into "/",
    // "%20" stays, and a "%" that starts no escape becomes "%25". Characters allowed in URLs pass
    // through, and others are escaped as UTF-8 bytes in upper-case hex, e.g. "ü" as "%C3%BC".
    const std::pair<QString, QString> cases[] = {
        {"a%20b", "a%20b"},  // an escaped blank stays
        {"a b", "a%20b"},    // a plain blank becomes that escape
        {"http://192.168.1.5:8080/path/file.mp4?x=1&y=a+b#t=10", "http://192.168.1.5:8080/path/file.mp4?x=1&y=a+b#t=10"},
        {"http://host/Süß Lied.mp3", "http://host/S%C3%BC%C3%9F%20Lied.mp3"},
        {"http://host/S%C3%BC%C3%9F%20Lied.mp3", "http://host/S%C3%BC%C3%9F%20Lied.mp3"},
        {"100%", "100%25"},           // a "%" that starts no escape
        {"50%off", "50%25off"},
        {"a%2Fb", "a/b"},             // escapes are removed first
        {"%ff%FE", "%FF%FE"},         // bytes that are no UTF-8 keep their escapes
        {"<\"{|}\\^`[]>", "%3C%22%7B%7C%7D%5C%5E%60%5B%5D%3E"},
        {"-_.~!*'();:@&=+$,/?#", "-_.~!*'();:@&=+$,/?#"},
        {"", ""},
    };
    // Every expected output must also be a fixed point: encoding it again yields itself.
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(stringByURLEncoding(in), out) << in.toStdString();
        EXPECT_EQ(stringByURLEncoding(out), out) << "encoding twice changed " << out.toStdString();
    }
}

TEST(StringUtilities, urlDecoding)
{
    // Decoding leaves "+" alone. It keeps text unchanged where it is not a valid escape or does
    // not decode to valid UTF-8.
    const std::pair<QString, QString> cases[] = {
        {"a%20b", "a b"},
        {"S%C3%BC%C3%9F", "Süß"},
        {"a+b", "a+b"},
        {"100%", "100%"},
        {"%zz%2", "%zz%2"},
        {"%FF%20", "%FF%20"},  // not UTF-8: left unchanged rather than garbled
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(stringByURLDecoding(in), out) << in.toStdString();
}

TEST(StringUtilities, xmlBracketsEncodingTouchesOnlyTheAmpersand)
{
    // Only "&" is escaped, also where it already begins an entity, so "&amp;" becomes "&amp;amp;".
    // Angle brackets and quotes are left untouched.
    EXPECT_EQ(stringByXMLBracketsEncoding("<a href=\"x?a=1&b=2\">&amp;</a>"),
              "<a href=\"x?a=1&amp;b=2\">&amp;amp;</a>");
    // Decoding undoes only "&amp;", and once per occurrence: "&amp;amp;" becomes "&amp;" while
    // "&lt;" stays.
    EXPECT_EQ(stringByXMLBracketsDecoding("x?a=1&amp;b=2&amp;amp;&lt;"), "x?a=1&b=2&amp;&lt;");
    const QString text = "Tom & Jerry <live>";
    // Encoding and then decoding returns the original text.
    EXPECT_EQ(stringByXMLBracketsDecoding(stringByXMLBracketsEncoding(text)), text);
}

TEST(StringUtilities, removingHTMLTagsPutsABlankForEachTag)
{
    // A missing string stays missing.
    EXPECT_FALSE(stringByRemovingHTMLTags(std::nullopt).has_value());
    // Every tag from a "<" to the next ">" becomes one blank, and the result is trimmed. So
    // "<p>Hello <b>world</b></p>\n" gives "Hello  world", with one blank from the text and one
    // from the <b>. A "<" with no later ">" is kept as text.
    const std::pair<QString, QString> cases[] = {
        {"<p>Hello <b>world</b></p>\n", "Hello  world"},
        {"a<br/>b", "a b"},
        {"  plain text \r\n", "plain text"},
        {"1 < 2", "1 < 2"},       // no ">" after the "<": not a tag
        {"2 > 1 <i>x</i>", "2 > 1  x"},
        {"<<a>b", "b"},           // from a "<" to the next ">"
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(stringByRemovingHTMLTags(in), out) << in.toStdString();
}

TEST(StringUtilities, removingHTMLTags2CollectsTheTextBetweenTags)
{
    EXPECT_FALSE(stringByRemovingHTMLTags2(std::nullopt).has_value());
    // The text pieces between tags are joined with a blank and the result is trimmed. Empty pieces
    // add nothing, so "<b></b><i>x</i>tail" gives "x tail", and text after an unclosed "<" is
    // dropped.
    const std::pair<QString, QString> cases[] = {
        {"<p>Hello <b>world</b></p>", "Hello  world"},
        {"Line<br>break", "Line break"},
        {"<b></b><i>x</i>tail", "x tail"},
        {"cut <unterminated", "cut"},
        {"\n<p>\nText\n</p>\n", "Text"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(stringByRemovingHTMLTags2(in), out) << in.toStdString();
}
