/*
 * Formats a pair as text, writing "(null)" for a value that is an invalid QVariant.
 */
#include "KVRCommon/WebServiceAccess/KVRPair.h"

namespace {
QString text(const QVariant& v)
{
    return v.isValid() ? v.toString() : QStringLiteral("(null)");
}
}  // namespace

QString KVRPair::description() const
{
    return QStringLiteral("Pair (%1, %2)").arg(text(one_), text(two_));
}
