#pragma once

#include <QMetaType>
#include <QString>
#include <QVariant>

// Two values; an invalid QVariant is a missing value.
class KVRPair {
public:
    KVRPair() = default;
    KVRPair(QVariant one, QVariant two) : one_(std::move(one)), two_(std::move(two)) {}
    static KVRPair pairWithOneTwo(const QVariant& one, const QVariant& two) { return KVRPair(one, two); }
    static KVRPair initWithIdName(const QVariant& id, const QVariant& name) { return KVRPair(id, name); }

    const QVariant& one() const { return one_; }
    const QVariant& two() const { return two_; }
    void setOne(const QVariant& v) { one_ = v; }
    void setTwo(const QVariant& v) { two_ = v; }
    // Other names of the two values.
    const QVariant& ID() const { return one_; }
    void setID(const QVariant& v) { one_ = v; }
    const QVariant& name() const { return two_; }
    void setName(const QVariant& v) { two_ = v; }

    // "Pair (one, two)", "(null)" for a missing value.
    QString description() const;

    bool operator==(const KVRPair& o) const { return one_ == o.one_ && two_ == o.two_; }

private:
    QVariant one_;
    QVariant two_;
};

Q_DECLARE_METATYPE(KVRPair)
