/*
 * Follows a transport-stream file that keeps growing. The first call to nextTsPackets drops
 * everything before the file's trailing partial packet. After that, a buffer is refilled in reads
 * of up to 4 MiB and cut into whole 188-byte packets, polling every millisecond until the file
 * grows or stop is called.
 */
#include "KVRDLNA/server/FileStreamSource.h"

#include <chrono>
#include <thread>

std::unique_ptr<FileStreamSource> FileStreamSource::initwithFile(const QString& path)
{
    std::unique_ptr<FileStreamSource> source(new FileStreamSource());
    source->file_.setFileName(path);
    if (!source->file_.open(QIODevice::ReadOnly)) return nullptr;
    return source;
}

void FileStreamSource::appendWhatTheFileGained()
{
    // An empty read only means the file has not grown past the read position yet.
    QByteArray more = file_.read(4 * 1024 * 1024);
    if (!more.isEmpty()) buffer_ += more;
}

std::optional<QByteArray> FileStreamSource::readFullPacket()
{
    while (buffer_.size() < 188) {
        if (stopped_) return std::nullopt;
        appendWhatTheFileGained();
        if (buffer_.size() < 188) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QByteArray packet = buffer_.left(188);
    buffer_.remove(0, 188);
    return packet;
}

std::optional<QByteArray> FileStreamSource::nextTsPackets(uint64_t count)
{
    if (!started_) {
        // Skip what the file holds now, keeping its last partial packet, so
        // that reading starts at the end on a packet boundary.
        started_ = true;
        QByteArray all = file_.readAll();
        buffer_ = all.right(all.size() % 188);
    }
    QByteArray out;
    for (uint64_t i = 0; i < count; ++i) {
        auto packet = readFullPacket();
        // A partial batch is still returned, and none comes back only when a stop arrived before a
        // single packet was gathered.
        if (!packet) return out.isEmpty() ? std::nullopt : std::optional<QByteArray>(out);
        out += *packet;
    }
    return out;
}
