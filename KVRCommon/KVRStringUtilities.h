#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Small operations over texts. Every operation takes the text it works on as
// its first argument.
namespace KVRStringUtilities {

// True when `string` occurs in `text`; without case sensitivity the search
// ignores case. An empty `string` is never found.
bool containsStringCaseSensitive(const QString& text, const QString& string, bool caseSensitive);

// Replaces every occurrence of each target by the replacement at the same
// position, target by target in list order, so a later replacement also acts
// on what earlier ones produced. An empty target replaces nothing. Both lists
// must be non-empty and of equal length, else KVRInternalInconsistencyError
// ("The targets and replacements arrays lengths don't match") is thrown.
QString stringByReplacingOccurrencesOfStringsWithStrings(const QString& text,
                                                         const QStringList& targets,
                                                         const QStringList& replacements);

// Removes any percent escapes (UTF-8), then escapes again every character
// that may not stand in a URL as it is (UTF-8), so a text that is already
// escaped is not escaped twice: "a%20b" and "a b" both give "a%20b".
// Reserved URL characters (":/?#&=+;,@$") are left as they are, and a "%" that
// does not start an escape becomes "%25".
QString stringByURLEncoding(const QString& text);

// Removes percent escapes (UTF-8). A "%" that does not start an escape stays;
// when the unescaped bytes are not valid UTF-8 the text is returned unchanged.
QString stringByURLDecoding(const QString& text);

// Replaces every "&" by "&amp;" (only the ampersand; "<" and ">" stay).
QString stringByXMLBracketsEncoding(const QString& text);

// Replaces every "&amp;" by "&".
QString stringByXMLBracketsDecoding(const QString& text);

// Replaces every tag, from a "<" to the next ">", by a blank, then trims
// blanks and line breaks at both ends. A "<" without a later ">" stays.
// Nothing stays nothing.
std::optional<QString> stringByRemovingHTMLTags(const std::optional<QString>& html);

// Collects the text between tags, each piece followed by a blank (a tag that
// begins the text or follows directly upon another adds nothing), skipping
// every tag up to and including its ">", then trims blanks and line breaks at
// both ends. Nothing stays nothing.
std::optional<QString> stringByRemovingHTMLTags2(const std::optional<QString>& html);

}  // namespace KVRStringUtilities
