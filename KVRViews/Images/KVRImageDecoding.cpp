/*
 * Decodes images from a device, a byte array or a file under a fixed pixel-memory budget, and
 * scales them when asked. It also provides the shared serial queue and the per-thread context
 * objects that answers are posted back to. decodeData and decodeFile only wrap their input in a
 * device for decode. post delivers to a context made earlier by currentThreadContext on the asking
 * thread.
 */
#include "KVRViews/Images/KVRImageDecoding.h"

#include "KVRCommon/UIExtensions/KVRImageThumbnails.h"
#include "platform/dispatch/QueuedCall.h"
#include "platform/dispatch/SerialQueue.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QMetaObject>

#include <memory>
#include <mutex>

namespace KVRImageDecoding {

QImage decode(QIODevice* device, QString* error)
{
    // QImageReader's allocation limit is process-wide, so it is set once, by the first decode on
    // whichever thread.
    static std::once_flag once;
    std::call_once(once, [] { QImageReader::setAllocationLimit(kAllocationLimitMiB); });

    auto fail = [error](const QString& reason) {
        if (error) *error = reason;
        return QImage();
    };
    if (!device) return fail(QStringLiteral("no data"));
    QImageReader reader(device);
    reader.setAutoTransform(true);
    if (!reader.canRead()) return fail(QStringLiteral("not an image: %1").arg(reader.errorString()));
    const QSize claimed = reader.size();
    if (claimed.isValid()) {
        // Example: a header of 8000x5000 claims 8000*5000*4 = 160,000,000 bytes, more than
        // 128*1024*1024 = 134,217,728, so it is refused before any pixels are read. The product is
        // taken in qint64 so large dimensions cannot overflow int.
        const qint64 bytes = qint64(claimed.width()) * qint64(claimed.height()) * 4;
        if (bytes > qint64(kAllocationLimitMiB) * 1024 * 1024) {
            return fail(QStringLiteral("image of %1x%2 pixels exceeds the decoding limit of %3 MiB")
                            .arg(claimed.width())
                            .arg(claimed.height())
                            .arg(kAllocationLimitMiB));
        }
    }
    QImage image;
    if (!reader.read(&image) || image.isNull())
        return fail(QStringLiteral("image does not decode: %1").arg(reader.errorString()));
    return image;
}

QImage decodeData(const QByteArray& data, QString* error)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    return decode(&buffer, error);
}

QImage decodeFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (error) *error = QStringLiteral("cannot open %1: %2").arg(path, file.errorString());
        return QImage();
    }
    return decode(&file, error);
}

QImage scaledUnlessZero(const QImage& image, const QSizeF& size)
{
    if (image.isNull() || !(size.width() > 0) || !(size.height() > 0)) return image;
    const QImage scaled = KVRImageThumbnails::imageScaledToSize(image, size);
    // A failed scale falls back to the unscaled image, so null comes back only for a null input.
    return scaled.isNull() ? image : scaled;
}

SerialQueue& imageCacheQueue()
{
    static SerialQueue* queue = new SerialQueue("tv.kelvoro.imageCacheQueue");  // lives until the process ends
    return *queue;
}

QObject* currentThreadContext()
{
    // Each thread gets its own QObject on first call, created on and belonging to that thread, and
    // destroyed when the thread exits.
    thread_local std::unique_ptr<QObject> context;
    if (!context) context = std::make_unique<QObject>();
    return context.get();
}

void post(const QPointer<QObject>& context, std::function<void()> block)
{
    QObject* target = context.data();
    // A destroyed context leaves the QPointer null, and the block is dropped without running.
    if (!target) return;
    queueTracedCall(target, std::move(block), "KVRImageDecoding::post");
}

}  // namespace KVRImageDecoding
