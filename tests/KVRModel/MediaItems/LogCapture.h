/*
 * Collects log messages through the KVRLog test tap into one process-wide list guarded by a static
 * mutex. The constructor clears the list and installs the tap, and the destructor removes it.
 * Since the store is shared, only one capture should live at a time.
 */
#pragma once

#include "KVRCommon/KVRLog.h"

#include <QMutex>
#include <QString>
#include <QStringList>

// Collects the SDK log messages written while it lives.
class LogCapture {
public:
    LogCapture()
    {
        {
            QMutexLocker l(&mutex());
            lines().clear();
        }
        KVRLogSetTapForTesting([](const QString& message) {
            QMutexLocker l(&mutex());
            lines().append(message);
        });
    }
    ~LogCapture() { KVRLogSetTapForTesting({}); }

    QStringList all() const
    {
        // Returns a copy taken under the lock, so contains and count scan a snapshot while other
        // threads keep logging.
        QMutexLocker l(&mutex());
        return lines();
    }
    bool contains(const QString& fragment) const
    {
        for (const QString& line : all())
            if (line.contains(fragment)) return true;
        return false;
    }
    int count(const QString& fragment) const
    {
        int n = 0;
        for (const QString& line : all())
            if (line.contains(fragment)) ++n;
        return n;
    }

private:
    static QMutex& mutex()
    {
        static QMutex m;
        return m;
    }
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
};
