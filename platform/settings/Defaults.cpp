/*
 * Reads and writes user settings in an INI file through one QSettings, with an in-memory map of
 * registered defaults behind it. Every access to the file or the map takes mutex_. The typed
 * getters fetch through objectForKey and then convert with a static converter, so they hold the
 * lock only while the value is fetched. The converters read strings by their leading number, which
 * lets text values act as booleans and numbers.
 */
#include "platform/settings/Defaults.h"

#include "platform/settings/Edition.h"

#include <QSettings>
#include <QStandardPaths>

namespace {

// Leading integer of a text the way the original platform reads it: white
// space, an optional sign, digits; anything after them is ignored.
qint64 leadingInteger(const QString& s)
{
    // Example: "  -42px" skips the blanks, takes the sign, reads 4 and 2 and stops at p, giving
    // -42; text with no digits gives 0.
    int i = 0;
    while (i < s.size() && s[i].isSpace()) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    qint64 v = 0;
    while (i < s.size() && s[i].isDigit()) {
        int d = s[i].digitValue();
        // Stops before v * 10 + d would pass the qint64 maximum and clamps to it, so a very long
        // run of digits reads as the maximum, or as its negative after a minus sign.
        if (v > (std::numeric_limits<qint64>::max() - d) / 10) {
            v = std::numeric_limits<qint64>::max();
            break;
        }
        v = v * 10 + d;
        ++i;
    }
    return neg ? -v : v;
}

double leadingDouble(const QString& s)
{
    QString t = s.trimmed();
    int end = 0;
    // the longest prefix that parses as a number
    for (int i = t.size(); i > 0; --i) {
        bool ok = false;
        t.left(i).toDouble(&ok);
        if (ok) {
            end = i;
            break;
        }
    }
    // When no prefix parses, end stays 0 and the result is 0.0.
    return end ? t.left(end).toDouble() : 0.0;
}

}  // namespace

Defaults& Defaults::standard()
{
    // Built once through the static's thread-safe initialisation and never deleted. The throwaway
    // QSettings only supplies the per-user INI path for the edition's name, so the edition in
    // effect at the first call decides the file for the rest of the run.
    static Defaults* instance = [] {
        QSettings probe(QSettings::IniFormat, QSettings::UserScope, Editions::currentName(), Editions::currentName());
        return new Defaults(probe.fileName());
    }();
    return *instance;
}

Defaults::Defaults(const QString& filePath) : settings_(std::make_unique<QSettings>(filePath, QSettings::IniFormat)) {}

Defaults::~Defaults() = default;

void Defaults::registerDefaults(const QVariantMap& defaults)
{
    QMutexLocker l(&mutex_);
    // A later registration replaces an earlier one for the same key; nothing is written to the
    // file.
    for (auto it = defaults.begin(); it != defaults.end(); ++it) registered_.insert(it.key(), it.value());
}

std::optional<QVariant> Defaults::objectForKey(const QString& key) const
{
    QMutexLocker l(&mutex_);
    // A value in the file wins over a registered default.
    QVariant v = settings_->value(key);
    if (v.isValid()) return v;
    auto it = registered_.constFind(key);
    if (it != registered_.constEnd()) return it.value();
    return std::nullopt;
}

void Defaults::setObject(const QString& key, const QVariant& value)
{
    QMutexLocker l(&mutex_);
    // An invalid QVariant deletes the key, so a registered default for it shows through again.
    if (!value.isValid())
        settings_->remove(key);
    else
        settings_->setValue(key, value);
}

void Defaults::removeObject(const QString& key)
{
    QMutexLocker l(&mutex_);
    settings_->remove(key);
}

bool Defaults::contains(const QString& key) const
{
    // Takes no lock itself, because objectForKey takes mutex_ and QMutex is not recursive. A
    // registered default counts as present.
    return objectForKey(key).has_value();
}

bool Defaults::toBool(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const QString s = v.toString().trimmed();
        // "YES" and "true" in any case read true; "NO", "false" and "0" all reach leadingInteger
        // and give 0, while "12" reads true.
        if (s.compare("YES", Qt::CaseInsensitive) == 0 || s.compare("true", Qt::CaseInsensitive) == 0) return true;
        return leadingInteger(s) != 0;
    }
    default:
        // Numbers are true when non-zero; a type that cannot become a double reads false.
        if (v.canConvert<double>()) return v.toDouble() != 0.0;
        return false;
    }
}

qint64 Defaults::toInteger(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const QString s = v.toString().trimmed();
        // "true"/"false" is how the settings file stores a boolean
        if (s.compare("true", Qt::CaseInsensitive) == 0 || s.compare("YES", Qt::CaseInsensitive) == 0) return 1;
        // "1.9" reads as 1 here, since only the leading digits count.
        return leadingInteger(s);
    }
    case QMetaType::Double:
    case QMetaType::Float:
        // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
        return qint64(v.toDouble());
    default:
        return v.canConvert<qlonglong>() ? v.toLongLong() : 0;
    }
}

double Defaults::toDouble(const QVariant& v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? 1.0 : 0.0;
    case QMetaType::QString:
    case QMetaType::QByteArray: {
        const QString s = v.toString().trimmed();
        if (s.compare("true", Qt::CaseInsensitive) == 0 || s.compare("YES", Qt::CaseInsensitive) == 0) return 1.0;
        return leadingDouble(s);
    }
    default:
        // Any other type with no conversion to double gives 0.0.
        return v.canConvert<double>() ? v.toDouble() : 0.0;
    }
}

bool Defaults::boolForKey(const QString& key) const
{
    auto v = objectForKey(key);
    // A key with neither a stored nor a registered value reads false, 0 or 0.0 in these three
    // getters.
    return v ? toBool(*v) : false;
}

qint64 Defaults::integerForKey(const QString& key) const
{
    auto v = objectForKey(key);
    return v ? toInteger(*v) : 0;
}

double Defaults::doubleForKey(const QString& key) const
{
    auto v = objectForKey(key);
    return v ? toDouble(*v) : 0.0;
}

std::optional<QString> Defaults::stringForKey(const QString& key) const
{
    auto v = objectForKey(key);
    if (!v) return std::nullopt;
    switch (v->typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return v->toString();
    case QMetaType::Bool:
        // Booleans read as "1" or "0", which toBool and toInteger turn back into the same values.
        return v->toBool() ? QStringLiteral("1") : QStringLiteral("0");
    default:
        // Lists, maps and other types give nothing rather than a string.
        return std::nullopt;
    }
}

std::optional<QVariantList> Defaults::arrayForKey(const QString& key) const
{
    auto v = objectForKey(key);
    if (!v) return std::nullopt;
    if (v->typeId() == QMetaType::QVariantList) return v->toList();
    // A QStringList is handed out as a list of QString variants.
    if (v->typeId() == QMetaType::QStringList) return v->toList();
    return std::nullopt;
}

std::optional<QVariantMap> Defaults::dictionaryForKey(const QString& key) const
{
    auto v = objectForKey(key);
    // Only a QVariantMap counts; a QVariantHash found here gives nothing.
    if (!v || v->typeId() != QMetaType::QVariantMap) return std::nullopt;
    return v->toMap();
}

std::optional<QStringList> Defaults::stringArrayForKey(const QString& key) const
{
    auto list = arrayForKey(key);
    if (!list) return std::nullopt;
    QStringList out;
    for (const auto& e : *list) {
        // A single element that is not a QString voids the whole list.
        if (e.typeId() != QMetaType::QString) return std::nullopt;
        out << e.toString();
    }
    return out;
}

void Defaults::synchronize()
{
    QMutexLocker l(&mutex_);
    // QSettings::sync writes pending changes and reloads the file, under the same lock as every
    // other access.
    settings_->sync();
}
