#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QVariant>

#include <optional>

class KVRImageDownloader;

// Told how a KVRImageDownloader ended, on the thread that started it.
class KVRImageDownloaderDelegate {
public:
    virtual ~KVRImageDownloaderDelegate() = default;

    virtual void downloaderDidDownloadImageUserData(KVRImageDownloader* downloader, const QImage& image,
                                                    const QVariant& userData) = 0;
    // The optional form that also takes the raw bytes: used instead of the
    // one above when wantsImageData() is true.
    virtual bool wantsImageData() const { return false; }
    virtual void downloaderDidDownloadImageDataUserData(KVRImageDownloader* downloader, const QImage& image,
                                                        const QByteArray& data, const QVariant& userData)
    {
    }
    // error: none when the bytes came but are no usable image.
    virtual void downloaderDidFailImageDownloadWithErrorUserData(KVRImageDownloader* downloader,
                                                                 const std::optional<QString>& error,
                                                                 const QVariant& userData) = 0;
    // The bytes are complete in the part file partPath (not yet checked).
    virtual void downloaderUserData(KVRImageDownloader* downloader, const QString& partPath,
                                    const QVariant& userData)
    {
    }
};
