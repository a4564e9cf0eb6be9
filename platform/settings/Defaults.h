#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <optional>

class QSettings;

// User defaults: a settings file per edition with registered defaults beneath
// it. Reads are typed the way the original platform reads its defaults, so a
// value stored as a string ("NO", "0", "12") reads as the boolean or number it
// stands for. Never use QVariant::toBool on a stored value: "NO" is true there.
class Defaults {
public:
    // The edition's settings (~/.config/<Edition>/<Edition>.ini).
    static Defaults& standard();

    // A store over an explicit file, for tests and tools.
    explicit Defaults(const QString& filePath);
    ~Defaults();

    void registerDefaults(const QVariantMap& defaults);

    // The stored value, else the registered default, else nothing.
    std::optional<QVariant> objectForKey(const QString& key) const;
    void setObject(const QString& key, const QVariant& value);
    void removeObject(const QString& key);
    bool contains(const QString& key) const;

    bool boolForKey(const QString& key) const;
    qint64 integerForKey(const QString& key) const;
    double doubleForKey(const QString& key) const;
    std::optional<QString> stringForKey(const QString& key) const;
    std::optional<QVariantList> arrayForKey(const QString& key) const;
    std::optional<QVariantMap> dictionaryForKey(const QString& key) const;
    std::optional<QStringList> stringArrayForKey(const QString& key) const;

    void setBool(const QString& key, bool v) { setObject(key, v); }
    void setInteger(const QString& key, qint64 v) { setObject(key, v); }
    void setDouble(const QString& key, double v) { setObject(key, v); }
    void setString(const QString& key, const QString& v) { setObject(key, v); }

    // Writes pending changes to disk.
    void synchronize();

    // The typed conversions on their own, for values read from elsewhere
    // (property lists, replies).
    static bool toBool(const QVariant& v);
    static qint64 toInteger(const QVariant& v);
    static double toDouble(const QVariant& v);

private:
    mutable QMutex mutex_;
    std::unique_ptr<QSettings> settings_;
    QVariantMap registered_;
};
