#pragma once

#include "KVRViews/Images/KVRImageCacheDelegate.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QString>
#include <QVariant>

#include <zlib.h>

#include <memory>

namespace imagetest {

inline QByteArray pngBytes(int width, int height, const QColor& color)
{
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A PNG whose header claims the given size, followed by a few bytes of
// pixel data: decoding it in full would need width x height x 4 bytes.
inline QByteArray pngClaiming(quint32 width, quint32 height)
{
    auto chunk = [](const QByteArray& type, const QByteArray& data) {
        QByteArray out;
        auto be32 = [&out](quint32 v) {
            for (int shift = 24; shift >= 0; shift -= 8) out.append(char((v >> shift) & 0xff));
        };
        be32(quint32(data.size()));
        out += type + data;
        const QByteArray crcInput = type + data;
        be32(quint32(crc32(0, reinterpret_cast<const Bytef*>(crcInput.constData()), uInt(crcInput.size()))));
        return out;
    };
    QByteArray ihdr;
    for (quint32 v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.append(char((v >> shift) & 0xff));
    ihdr.append(char(8)).append(char(6)).append(char(0)).append(char(0)).append(char(0));  // 8-bit RGBA
    const QByteArray pixels = qCompress(QByteArray(4096, '\0')).mid(4);  // zlib stream of a few rows
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", pixels) + chunk("IEND", {});
}

// Records the answers of the image cache, in order, into a log that several
// recorders may share.
class Recorder : public KVRImageCacheDelegate {
public:
    struct Answer {
        QString who;
        bool ok = false;
        QImage image;
        QString url;
        QVariant userData;
    };
    Recorder(QString name, std::shared_ptr<QList<Answer>> log) : name_(std::move(name)), log_(std::move(log)) {}
    static std::shared_ptr<Recorder> make(const QString& name, std::shared_ptr<QList<Answer>> log = nullptr)
    {
        return std::make_shared<Recorder>(name, log ? log : std::make_shared<QList<Answer>>());
    }

    void imageCacheDidDownloadImageFromURLUserData(KVRImageCache*, const QImage& image, const QString& url,
                                                   const QVariant& userData) override
    {
        log_->append({name_, true, image, url, userData});
    }
    void imageCacheDidFailToDownloadImageFromUrlUserData(KVRImageCache*, const QString& url,
                                                         const QVariant& userData) override
    {
        log_->append({name_, false, QImage(), url, userData});
    }
    const QList<Answer>& answers() const { return *log_; }

private:
    QString name_;
    std::shared_ptr<QList<Answer>> log_;
};

}  // namespace imagetest
