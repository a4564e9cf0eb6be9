#pragma once

#include <QImage>
#include <QString>
#include <QVariant>

// The disk cache's client: told when a cached file has been read.
class KVRImageCacheFileServiceProtocol {
public:
    virtual ~KVRImageCacheFileServiceProtocol() = default;
    // image: the decoded (and scaled) image; success NO with a null image
    // when the file was gone or did not decode.
    virtual void didFinishReadingCacheFileFilePathSuccessUserData(const QImage& image, const QString& url,
                                                                  bool success, const QVariant& userData) = 0;
    virtual void didFinishWritingToFileSuccess(const QString& url, bool success) {}
};
