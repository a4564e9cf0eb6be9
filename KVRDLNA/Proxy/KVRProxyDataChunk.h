#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

// One piece of what a proxy connection writes to the television: a response
// head (or the dummy ID3 tag) or media bytes of the remote resource.
class KVRProxyDataChunk {
public:
    enum Type : int32_t { Header = 0, Body = 1 };

    KVRProxyDataChunk(QByteArray data, int32_t type) : data_(std::move(data)), type_(type) {}

    static std::shared_ptr<KVRProxyDataChunk> headerChunkWithData(const QByteArray& data);
    static std::shared_ptr<KVRProxyDataChunk> bodyChunkWithData(const QByteArray& data);

    const QByteArray& data() const { return data_; }
    int32_t type() const { return type_; }
    uint64_t length() const { return uint64_t(data_.size()); }
    uint64_t position() const { return position_; }
    void setPosition(uint64_t position) { position_ = position; }

    // "[chunk first-last]"
    QString description() const;

private:
    QByteArray data_;
    int32_t type_;
    uint64_t position_ = 0;
};

using KVRProxyDataChunkPtr = std::shared_ptr<KVRProxyDataChunk>;
