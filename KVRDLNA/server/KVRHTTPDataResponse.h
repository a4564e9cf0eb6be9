/*
 * Serves a body held in memory in sequential slices. offset_ marks how far it has been read, and
 * setOffset clamps a requested start to the body's size. The response is done once the offset
 * reaches the end, so an empty body is done from the start.
 */
#pragma once

#include "KVRDLNA/server/KVRHTTPResponse.h"

// A body held in memory (application resources, error texts).
class KVRHTTPDataResponse : public KVRHTTPResponse {
public:
    explicit KVRHTTPDataResponse(QByteArray data, int status = 200) : data_(std::move(data)), status_(status) {}
    int status() const override { return status_; }
    uint64_t contentLength() const override { return uint64_t(data_.size()); }
    uint64_t offset() const override { return offset_; }
    void setOffset(uint64_t offset) override { offset_ = std::min<uint64_t>(offset, uint64_t(data_.size())); }
    std::optional<QByteArray> readDataOfLength(uint64_t length) override
    {
        // The slice is capped at what remains: with 100 bytes, offset 90 and length 64, it holds
        // 10 bytes and the offset moves to 100.
        QByteArray part = data_.mid(qsizetype(offset_), qsizetype(std::min<uint64_t>(length, uint64_t(data_.size()) - offset_)));
        offset_ += uint64_t(part.size());
        return part;
    }
    bool isDone() const override { return offset_ >= uint64_t(data_.size()); }
    const QByteArray& data() const { return data_; }

private:
    QByteArray data_;
    int status_;
    uint64_t offset_ = 0;
};
