#pragma once

#include "KVRCommon/KelvoroTVDelegate.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <memory>

// A development stream source that follows a growing transport-stream file
// (one being written by a recorder): reading starts at the file's current
// end on a packet boundary, and each call hands out whole 188-byte packets,
// waiting for the file to grow when it has not enough yet. Nothing in the
// program creates one.
class FileStreamSource : public StreamSource {
public:
    static std::unique_ptr<FileStreamSource> initwithFile(const QString& path);

    std::optional<QByteArray> nextTsPackets(uint64_t count) override;
    // Ends every wait; later calls return nothing.
    void stop() { stopped_ = true; }

private:
    std::optional<QByteArray> readFullPacket();
    void appendWhatTheFileGained();

    QFile file_;
    QByteArray buffer_;
    bool started_ = false;
    std::atomic<bool> stopped_{false};
};
