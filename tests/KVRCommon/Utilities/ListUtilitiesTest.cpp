/*
 * Tests the list helpers of KVRListUtilities and the multi-class type check of KVRObjectUtilities
 * with GoogleTest. Each test feeds small literal lists and checks the exact result. Most attention
 * goes to edge cases: empty input, input with no match, elements whose mapped value is missing,
 * and the order in which matches are taken. Several helpers return std::optional. The tests pin
 * down when that optional is empty (for empty input) and when it holds an empty list (for input
 * without matches).
 */
#include "KVRCommon/KVRListUtilities.h"
#include "KVRCommon/KVRObjectUtilities.h"

#include <gtest/gtest.h>

#include <memory>

using namespace KVRListUtilities;

TEST(ListUtilities, forEachVisitsInOrderAndNothingForAnEmptyList)
{
    QStringList seen;
    // Order is checked as well as content: the lambda appends, so any reordering would show in
    // seen.
    forEach(QStringList{"a", "b", "c"}, [&](const QString& s) { seen << s; });
    EXPECT_EQ(seen, (QStringList{"a", "b", "c"}));

    int calls = 0;
    // An empty list must not invoke the callback at all.
    forEach(QList<int>{}, [&](int) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(ListUtilities, whereTellsAnEmptyListFromOneWithoutMatches)
{
    const auto even = [](int n) { return n % 2 == 0; };

    // Empty input gives no value at all, not an empty list.
    EXPECT_FALSE(where(QList<int>{}, even).has_value());

    const auto none = where(QList<int>{1, 3, 5}, even);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->isEmpty());

    // Matches keep their input order: 4, 2 and 8 out of 4, 1, 2, 3, 8.
    const auto some = where(QList<int>{4, 1, 2, 3, 8}, even);
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ(*some, (QList<int>{4, 2, 8}));
}

TEST(ListUtilities, selectKeepsThePositionOfAMissingResult)
{
    const QStringList names{"one", "", "three"};
    // The mapper returns std::optional, and a nullopt is kept as an element, so the result has one
    // slot per input and its indexes line up with names.
    const auto lengths = select(names, [](const QString& s) -> std::optional<qsizetype> {
        if (s.isEmpty()) return std::nullopt;
        return s.size();
    });
    ASSERT_TRUE(lengths.has_value());
    ASSERT_EQ(lengths->size(), 3);
    // "one" maps to 3, the empty string to nullopt and "three" to 5.
    EXPECT_EQ(lengths->at(0), 3);
    EXPECT_FALSE(lengths->at(1).has_value());
    EXPECT_EQ(lengths->at(2), 5);

    // The same with a QVariant null.
    const auto variants = select(names, [](const QString& s) { return s.isEmpty() ? QVariant() : QVariant(s); });
    ASSERT_TRUE(variants.has_value());
    ASSERT_EQ(variants->size(), 3);
    EXPECT_TRUE(variants->at(1).isNull());
    EXPECT_EQ(variants->at(2).toString(), "three");

    // As with where, empty input gives nullopt rather than an empty list.
    EXPECT_FALSE(select(QStringList{}, [](const QString& s) { return s; }).has_value());
}

TEST(ListUtilities, singleOrDefaultGivesTheFirstMatchOrNothing)
{
    const QStringList codecs{"mp3", "aac", "ac3", "aac-lc"};
    // Both "aac" and "aac-lc" match. The first in list order is returned, so several matches are
    // not an error.
    EXPECT_EQ(singleOrDefault(codecs, [](const QString& s) { return s.startsWith("aac"); }), QString("aac"));
    EXPECT_FALSE(singleOrDefault(codecs, [](const QString& s) { return s == "flac"; }).has_value());
    EXPECT_FALSE(singleOrDefault(QStringList{}, [](const QString&) { return true; }).has_value());
}

TEST(ListUtilities, containsStringFromArrayComparesExactly)
{
    const QStringList list{"video/mp4", "audio/mpeg"};
    EXPECT_TRUE(containsStringFromArray(list, {"image/png", "audio/mpeg"}));
    // Comparison is exact: a change of case or a trailing blank is no match.
    EXPECT_FALSE(containsStringFromArray(list, {"AUDIO/MPEG", "video/mp4 "}));
    // An empty list on either side yields false.
    EXPECT_FALSE(containsStringFromArray(list, {}));
    EXPECT_FALSE(containsStringFromArray({}, {"video/mp4"}));
}

TEST(ListUtilities, containsNSStringCaseSensitive)
{
    const QStringList containers{"MP4", "mpegts", "Äpfel"};
    struct Case {
        const char* text;
        bool caseSensitive;
        bool expected;
    };
    // Each row gives the text, the case sensitivity and the expected result. Whole elements are
    // compared, so "mp" is not found through "mp4" or "mpegts". Case folding also covers the
    // non-ASCII "Ä".
    const Case cases[] = {
        {"MP4", true, true},     {"mp4", true, false},     {"mp4", false, true},
        {"MPEGTS", false, true}, {"äPFEL", false, true},   {"äPFEL", true, false},
        {"mp", false, false},    {"", false, false},
    };
    // The streamed text names the failing row, which the loop would otherwise hide.
    for (const Case& c : cases) {
        EXPECT_EQ(containsNSStringCaseSensitive(containers, QString::fromUtf8(c.text), c.caseSensitive), c.expected)
            << c.text << " caseSensitive=" << c.caseSensitive;
    }
}

TEST(ListUtilities, firstRegexMatchingStringTakesTheFirstPatternInListOrder)
{
    // Both the second and third pattern match; the second one wins.
    const QStringList patterns{"^LG", "UE\\d{2}", "Samsung|UE", "(unclosed"};
    // The result is the pattern, not the matched text. Patterns are tried in list order, so the
    // second wins although the third also matches.
    EXPECT_EQ(firstRegexMatchingString(patterns, "Samsung UE40D6500"), QString("UE\\d{2}"));
    // A match anywhere counts; "^" anchors.
    EXPECT_EQ(firstRegexMatchingString(patterns, "The Samsung TV"), QString("Samsung|UE"));
    EXPECT_EQ(firstRegexMatchingString(patterns, "LG 42LM"), QString("^LG"));
    // "^LG" is anchored to the start, and no other pattern matches this text.
    EXPECT_FALSE(firstRegexMatchingString(patterns, "A LG set").has_value());
    // A pattern that does not compile matches nothing, not everything.
    EXPECT_FALSE(firstRegexMatchingString(patterns, "(unclosed").has_value());
    // An empty pattern list gives no match.
    EXPECT_FALSE(firstRegexMatchingString({}, "x").has_value());
}

namespace {
// Stands for any type with a description() member, which the helper uses instead of a number or
// string conversion.
struct Described {
    QString description() const { return QStringLiteral("<Described>"); }
};
}  // namespace

TEST(ListUtilities, descriptionsOfItemsInOneLine)
{
    // Each item is quoted, items are joined with ", " and the whole is put in parentheses. An
    // empty list gives "()".
    EXPECT_EQ(descriptionsOfItemsInOneLine(QStringList{"a", "b c"}), R"(("a", "b c"))");
    EXPECT_EQ(descriptionsOfItemsInOneLine(QStringList{}), "()");
    EXPECT_EQ(descriptionsOfItemsInOneLine(QList<int>{1, -2}), R"(("1", "-2"))");
    // A nullopt optional and a null shared_ptr are both written as "<null>".
    EXPECT_EQ(descriptionsOfItemsInOneLine(QList<std::optional<QString>>{QString("x"), std::nullopt}),
              R"(("x", "<null>"))");
    EXPECT_EQ(descriptionsOfItemsInOneLine(QList<Described>{Described{}}), R"(("<Described>"))");
    auto shared = std::make_shared<Described>();
    EXPECT_EQ(descriptionsOfItemsInOneLine(QList<std::shared_ptr<Described>>{shared, nullptr}),
              R"(("<Described>", "<null>"))");
}

namespace {
// The virtual destructor makes Base polymorphic, so the check can look at the dynamic type behind
// a Base pointer.
struct Base {
    virtual ~Base() = default;
};
struct Derived : Base {};
struct MoreDerived : Derived {};
struct Other : Base {};
// Polymorphic but outside the Base hierarchy, so it never matches an object reached through Base.
struct Unrelated {
    virtual ~Unrelated() = default;
};
}  // namespace

TEST(ObjectUtilities, isKindOfClassForMultipleClasses)
{
    using KVRObjectUtilities::isKindOfClassForMultipleClasses;
    MoreDerived moreDerived;
    Other other;
    const Base* a = &moreDerived;
    const Base* b = &other;

    // a points at a MoreDerived, which counts as a Derived.
    EXPECT_TRUE((isKindOfClassForMultipleClasses<Derived>(a)));  // subclass counts
    EXPECT_TRUE((isKindOfClassForMultipleClasses<Unrelated, Other>(b)));  // a later class
    // Other is neither Derived nor Unrelated, so no listed class matches.
    EXPECT_FALSE((isKindOfClassForMultipleClasses<Derived, Unrelated>(b)));
    EXPECT_TRUE((isKindOfClassForMultipleClasses<Base>(b)));
    // A null pointer matches no class, not even its static type Base.
    EXPECT_FALSE(isKindOfClassForMultipleClasses<Base>(static_cast<const Base*>(nullptr)));

    const std::shared_ptr<Base> shared = std::make_shared<MoreDerived>();
    // A shared_ptr is checked like a raw pointer, by its dynamic type MoreDerived.
    EXPECT_TRUE((isKindOfClassForMultipleClasses<Other, MoreDerived>(shared)));
    EXPECT_FALSE((isKindOfClassForMultipleClasses<Other>(shared)));
}
