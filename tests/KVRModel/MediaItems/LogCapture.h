#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the log lines written while it lives (the SDK log goes through
// Qt's message handler).
class LogCapture {
public:
    LogCapture()
    {
        QMutexLocker l(&mutex());
        lines().clear();
        previous() = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture() { qInstallMessageHandler(previous()); }

    QStringList all() const
    {
        QMutexLocker l(&mutex());
        return lines();
    }
    bool contains(const QString& fragment) const
    {
        for (const QString& line : all())
            if (line.contains(fragment))
                return true;
        return false;
    }
    int count(const QString& fragment) const
    {
        int n = 0;
        for (const QString& line : all())
            if (line.contains(fragment))
                ++n;
        return n;
    }

private:
    static void handler(QtMsgType, const QMessageLogContext&, const QString& msg)
    {
        QMutexLocker l(&mutex());
        lines().append(msg);
    }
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
    static QtMessageHandler& previous()
    {
        static QtMessageHandler p = nullptr;
        return p;
    }
};
