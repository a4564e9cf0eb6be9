#pragma once

#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>

#include <concepts>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// Small operations over lists (QList<T>, QStringList). Every operation takes
// the list it works on as its first argument. Where an operation can give
// "nothing" (as opposed to an empty list) the result is a std::optional.
namespace KVRListUtilities {

// Calls the action with each element in order; nothing happens for an empty list.
template <typename T, typename Action>
void forEach(const QList<T>& list, Action&& action)
{
    for (const T& element : list) action(element);
}

// A new list of the mapping's results, in order. A mapping that gives
// "nothing" for an element (an empty std::optional, a null pointer, a null
// QVariant) keeps that position with its empty value, so the result always has
// one entry per element. An empty list gives nothing.
template <typename T, typename Mapping>
auto select(const QList<T>& list, Mapping&& mapping)
    -> std::optional<QList<std::decay_t<std::invoke_result_t<Mapping&, const T&>>>>
{
    using Result = std::decay_t<std::invoke_result_t<Mapping&, const T&>>;
    if (list.isEmpty()) return std::nullopt;
    QList<Result> results;
    results.reserve(list.size());
    for (const T& element : list) results.append(mapping(element));
    return results;
}

// A new list of the elements for which the predicate holds, in order. An empty
// list gives nothing; a list without a match gives an empty list.
template <typename T, typename Predicate>
std::optional<QList<T>> where(const QList<T>& list, Predicate&& predicate)
{
    if (list.isEmpty()) return std::nullopt;
    QList<T> matches;
    for (const T& element : list) {
        if (predicate(element)) matches.append(element);
    }
    return matches;
}

// The first element for which the predicate holds, or nothing.
template <typename T, typename Predicate>
std::optional<T> singleOrDefault(const QList<T>& list, Predicate&& predicate)
{
    for (const T& element : list) {
        if (predicate(element)) return element;
    }
    return std::nullopt;
}

// True when any text of `strings` equals any element (exact comparison).
inline bool containsStringFromArray(const QStringList& list, const QStringList& strings)
{
    for (const QString& s : strings) {
        if (list.contains(s, Qt::CaseSensitive)) return true;
    }
    return false;
}

// Case-sensitive: list membership by equality. Otherwise true when some
// element equals the text ignoring case (Unicode case folding).
inline bool containsNSStringCaseSensitive(const QStringList& list, const QString& string, bool caseSensitive)
{
    return list.contains(string, caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive);
}

// The elements are regular-expression patterns. Gives the first pattern, in
// list order, that matches somewhere in the text (only "^" and "$" anchor a
// pattern); nothing when none matches. A pattern that does not compile
// matches nothing.
inline std::optional<QString> firstRegexMatchingString(const QStringList& patterns, const QString& string)
{
    for (const QString& pattern : patterns) {
        const QRegularExpression expression(pattern);
        if (expression.isValid() && expression.match(string).hasMatch()) return pattern;
    }
    return std::nullopt;
}

// The text an element shows in descriptionsOfItemsInOneLine. Texts show
// themselves, numbers their decimal form, an empty optional or a null pointer
// "<null>", and any type with a description() member what that gives.
template <typename T>
QString description(const T& value)
{
    if constexpr (std::is_same_v<T, QString>) {
        return value;
    } else if constexpr (std::is_same_v<T, QByteArray>) {
        return QString::fromUtf8(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return value ? QStringLiteral("1") : QStringLiteral("0");
    } else if constexpr (std::is_arithmetic_v<T>) {
        return QString::number(value);
    } else if constexpr (std::is_same_v<T, QVariant>) {
        return value.isNull() ? QStringLiteral("<null>") : value.toString();
    } else if constexpr (std::is_same_v<T, QUrl>) {
        return value.toString();
    } else if constexpr (requires { typename T::value_type; value.has_value(); *value; }) {
        return value.has_value() ? description(*value) : QStringLiteral("<null>");
    } else if constexpr (requires { { value.description() } -> std::convertible_to<QString>; }) {
        return value.description();
    } else if constexpr (std::is_pointer_v<T> || requires { value.get(); value.operator->(); }) {
        if (!value) return QStringLiteral("<null>");
        return description(*value);
    } else {
        return QString(value);
    }
}

// "(" then each element's description between double quotation marks,
// separated by ", ", then ")"; an empty list gives "()".
template <typename T>
QString descriptionsOfItemsInOneLine(const QList<T>& list)
{
    QString line = QStringLiteral("(");
    bool first = true;
    for (const T& element : list) {
        if (!first) line += QStringLiteral(", ");
        first = false;
        line += QLatin1Char('"') + description(element) + QLatin1Char('"');
    }
    line += QLatin1Char(')');
    return line;
}

}  // namespace KVRListUtilities
