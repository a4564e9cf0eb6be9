#pragma once

#include "KVRDLNA/server/KVRHTTPResponse.h"

#include <QFileInfo>

// A regular file on disk; the server sends it (and its ranges) itself.
class KVRHTTPFileResponse : public KVRHTTPResponse {
public:
    // None when the path names no readable regular file.
    static std::shared_ptr<KVRHTTPFileResponse> initWithFilePath(const std::optional<QString>& path)
    {
        if (!path) return nullptr;
        QFileInfo info(*path);
        if (!info.isFile() || !info.isReadable()) return nullptr;
        return std::shared_ptr<KVRHTTPFileResponse>(new KVRHTTPFileResponse(*path, uint64_t(info.size())));
    }
    uint64_t contentLength() const override { return size_; }
    std::optional<QByteArray> readDataOfLength(uint64_t) override { return QByteArray(); }
    bool isDone() const override { return true; }
    std::optional<QString> filePath() const override { return path_; }

private:
    KVRHTTPFileResponse(QString path, uint64_t size) : path_(std::move(path)), size_(size) {}
    QString path_;
    uint64_t size_;
};
