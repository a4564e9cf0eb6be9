#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>

#include <functional>

class QIODevice;
class SerialQueue;

// What the image classes share: bounded decoding, the scaling queue and the
// way answers go back to the thread that asked.
namespace KVRImageDecoding {

// The most a decoded picture may take (32-bit pixels). Readers get it as
// their allocation limit, and a header that claims more is refused before
// any pixel memory is taken.
constexpr int kAllocationLimitMiB = 128;

// Decodes an image; a null image and the reason when the data is not an
// image, is damaged or claims a size beyond the limit.
QImage decode(QIODevice* device, QString* error);
QImage decodeData(const QByteArray& data, QString* error);
QImage decodeFile(const QString& path, QString* error);

// The image scaled with KVRImageThumbnails::imageScaledToSize, or the image
// itself for a zero (or non-positive) size.
QImage scaledUnlessZero(const QImage& image, const QSizeF& size);

// The serial queue "tv.kelvoro.imageCacheQueue": in-memory downloads are
// decoded and scaled there. Lives for the process.
SerialQueue& imageCacheQueue();

// An object living on the calling thread, kept for the thread's life. Blocks
// posted to it run on that thread's event loop.
QObject* currentThreadContext();

// Runs the block on the context's thread without waiting; dropped when the
// context is gone.
void post(const QPointer<QObject>& context, std::function<void()> block);

}  // namespace KVRImageDecoding
