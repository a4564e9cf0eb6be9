#pragma once

#include <QMap>
#include <QString>
#include <QVariantMap>

#include <optional>

// Localised texts of the program's strings tables. A table is the shipped
// resource "<language>.strings" with lines of the form "key" = "value";
class KVRLocale {
public:
    static QString GetCurrentLanguage();  // always "en"
    static QString GetCurrentLocale();    // always "en"

    // The text for the key, empty when the table or key is missing.
    static QString GetString(const QString& key);
    static QString GetStringForLanguage(const QString& key, const QString& language);

    // The text with every key of the dictionary replaced by its value.
    static QString GetFormattedStringFormatDictionary(const QString& key, const QVariantMap& formatDictionary);
    // Same; when limit > 0, a limit-phrase key is given and the text is
    // longer than limit - 3, that key's value is shortened (and ends in
    // "...") so that the text has limit - 1 characters. The value is never
    // cut below nothing: a text whose other parts alone exceed the limit
    // keeps only "..." for the value.
    static QString GetFormattedStringFormatDictionaryWithCharacterLimitLimitPhrase(
        const QString& key, const QVariantMap& formatDictionary, int limit, const std::optional<QString>& limitPhrase);

    // Tests: use this table in place of the shipped one for the language.
    static void setTableForTesting(const QString& language, const std::optional<QMap<QString, QString>>& table);

    KVRLocale() = delete;
};
