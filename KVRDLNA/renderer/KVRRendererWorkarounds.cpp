/*
 * Holds the workaround names enabled for one television and answers by exact, case-sensitive list
 * membership.
 */
#include "KVRDLNA/renderer/KVRRendererWorkarounds.h"

KVRRendererWorkarounds::KVRRendererWorkarounds(const QStringList& workaroundsArray)
    : workarounds_(workaroundsArray)
{
}

bool KVRRendererWorkarounds::isWorkaroundEnabled(const QString& name) const
{
    return workarounds_.contains(name);
}
