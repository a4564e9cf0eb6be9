/*
 * Loads per-language strings tables from resources on first use and caches them under one mutex.
 * Formatted texts are built by literal replacement of dictionary keys. A test table injected for a
 * language takes the place of the resource and marks the language loaded; removing it makes the
 * next lookup read the resource again.
 */
#include "KVRCommon/KVRLocale.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QRegularExpression>

#include <algorithm>

namespace {

QMutex gMutex;
QHash<QString, QMap<QString, QString>> gTables;   // loaded or injected, by language
QHash<QString, bool> gLoaded;

QString unescape(const QString& s)
{
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        // A backslash before n or t gives a newline or tab; before any other character it gives
        // that character, so an escaped quote or backslash becomes itself. A trailing lone
        // backslash is kept.
        if (s[i] == '\\' && i + 1 < s.size()) {
            const QChar n = s[++i];
            out += n == 'n' ? QChar('\n') : n == 't' ? QChar('\t') : n;
        } else {
            out += s[i];
        }
    }
    return out;
}

QMap<QString, QString> parseTable(const QString& text)
{
    static const QRegularExpression line(QStringLiteral(R"re("((?:[^"\\]|\\.)*)"\s*=\s*"((?:[^"\\]|\\.)*)"\s*;)re"));
    QMap<QString, QString> table;
    auto it = line.globalMatch(text);
    while (it.hasNext()) {
        const auto m = it.next();
        // Text outside key-value lines is skipped; a repeated key keeps its last value because
        // QMap::insert replaces.
        table.insert(unescape(m.captured(1)), unescape(m.captured(2)));
    }
    return table;
}

QString lookup(const QString& key, const QString& language)
{
    QMutexLocker l(&gMutex);
    if (!gLoaded.value(language)) {
        // Marked loaded before opening, so a missing resource is not retried and the language
        // keeps an empty table.
        gLoaded.insert(language, true);
        QFile f(QStringLiteral(":/bundle/") + language + QStringLiteral(".strings"));
        if (f.open(QIODevice::ReadOnly)) gTables.insert(language, parseTable(QString::fromUtf8(f.readAll())));
    }
    return gTables.value(language).value(key, QString());
}

QString replaceAll(QString text, const QVariantMap& dictionary)
{
    // Keys are replaced in the map's sorted key order, each one everywhere it occurs as plain
    // text.
    for (auto it = dictionary.cbegin(); it != dictionary.cend(); ++it) text.replace(it.key(), it.value().toString());
    return text;
}

}  // namespace

QString KVRLocale::GetCurrentLanguage()
{
    return QStringLiteral("en");
}

QString KVRLocale::GetCurrentLocale()
{
    return QStringLiteral("en");
}

QString KVRLocale::GetString(const QString& key)
{
    return GetStringForLanguage(key, QStringLiteral("en"));
}

QString KVRLocale::GetStringForLanguage(const QString& key, const QString& language)
{
    return lookup(key, language);
}

QString KVRLocale::GetFormattedStringFormatDictionary(const QString& key, const QVariantMap& formatDictionary)
{
    return GetFormattedStringFormatDictionaryWithCharacterLimitLimitPhrase(key, formatDictionary, 0, std::nullopt);
}

QString KVRLocale::GetFormattedStringFormatDictionaryWithCharacterLimitLimitPhrase(
    const QString& key, const QVariantMap& formatDictionary, int limit, const std::optional<QString>& limitPhrase)
{
    const QString localized = GetString(key);
    QString text = replaceAll(localized, formatDictionary);
    if (limit > 0 && limitPhrase && text.size() > limit - 3) {
        const QString value = formatDictionary.value(*limitPhrase).toString();
        // Example: with limit 20, a text of 25 characters and a 10-character phrase value, keep =
        // 10 - (25 - 17) - 1 = 1. The value becomes one character plus "...", and the text becomes
        // 25 - 10 + 4 = 19 characters.
        const qsizetype keep = value.size() - (text.size() - (limit - 3)) - 1;
        QVariantMap shortened = formatDictionary;
        shortened.insert(*limitPhrase, value.left(std::max<qsizetype>(keep, 0)) + QStringLiteral("..."));
        text = replaceAll(localized, shortened);
    }
    return text;
}

void KVRLocale::setTableForTesting(const QString& language, const std::optional<QMap<QString, QString>>& table)
{
    QMutexLocker l(&gMutex);
    if (table) {
        gTables.insert(language, *table);
        gLoaded.insert(language, true);
    } else {
        gTables.remove(language);
        gLoaded.remove(language);
    }
}
