/*
 * Compresses a byte array into one gzip stream in a single deflate session whose output buffer is
 * sized by deflateBound, then trims the buffer to the bytes written. Every failure path logs the
 * text for the zlib code and zlib's own message through one sender, then returns nothing.
 */
#include "KVRCommon/KVRGzipUtility.h"

#include "KVRCommon/KVRLog.h"

#include <zlib.h>

#include <algorithm>

namespace {

const char* const kOperation = "KVRGzipUtility::gzipData";

KVRLogSender sender()
{
    return KVRSender("KVRGzipUtility");
}

// Maps deflateInit2 return codes to log text; any other code reads as unknown.
QString initErrorText(int code)
{
    switch (code) {
    case Z_STREAM_ERROR: return QStringLiteral("Invalid parameter passed in to function.");
    case Z_MEM_ERROR: return QStringLiteral("Insufficient memory.");
    case Z_VERSION_ERROR:
        return QStringLiteral("The version of zlib.h and the version of the library linked do not match.");
    default: return QStringLiteral("Unknown error code.");
    }
}

QString deflateErrorText(int code)
{
    switch (code) {
    case Z_ERRNO: return QStringLiteral("Error occured while reading file.");
    case Z_STREAM_ERROR:
        return QStringLiteral("The stream state was inconsistent (e.g., next_in or next_out was NULL).");
    case Z_DATA_ERROR: return QStringLiteral("The deflate data was invalid or incomplete.");
    case Z_MEM_ERROR: return QStringLiteral("Memory could not be allocated for processing.");
    case Z_BUF_ERROR: return QStringLiteral("Ran out of output buffer for writing compressed bytes.");
    case Z_VERSION_ERROR:
        return QStringLiteral("The version of zlib.h and the version of the library linked do not match.");
    default: return QStringLiteral("Unknown error code.");
    }
}

}  // namespace

std::optional<QByteArray> KVRGzipUtility::gzipData(const std::optional<QByteArray>& data)
{
    if (!data || data->isEmpty()) {
        KVRLogWithSender(sender(),
                         QString::asprintf("%s: Error: Can't compress an empty or null NSData object.", kOperation));
        return std::nullopt;
    }

    z_stream stream{};
    // Window bits 31 is zlib's 15 plus 16, which selects the gzip header and trailer instead of
    // the zlib wrapper.
    int rc = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        KVRLogWithSender(sender(), QString::asprintf("%s: deflateInit2() Error: \"%s\" Message: \"%s\"", kOperation,
                                                     qPrintable(initErrorText(rc)), stream.msg ? stream.msg : "(null)"));
        return std::nullopt;
    }

    // deflateBound covers the gzip header and trailer and incompressible
    // input, so the output always fits. zlib counts each pass in 32 bits
    // (uInt), so the input and the output are handed over in chunks.
    constexpr qsizetype kChunk = qsizetype(1) << 30;
    const auto* input = reinterpret_cast<const Bytef*>(data->constData());
    const qsizetype inputSize = data->size();
    qsizetype inputUsed = 0;
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(inputSize))), Qt::Uninitialized);
    for (;;) {
        // Hands over the next chunk only once deflate has consumed the previous one. The first
        // pass always takes this branch because the input is non-empty. For example, 3 GiB of
        // input goes over as three 1 GiB chunks.
        if (stream.avail_in == 0 && inputUsed < inputSize) {
            const qsizetype n = std::min(kChunk, inputSize - inputUsed);
            stream.next_in = const_cast<Bytef*>(input + inputUsed);
            stream.avail_in = static_cast<uInt>(n);
            inputUsed += n;
        }
        // avail_out starts at zero, so the first pass opens the first output window; later windows
        // continue at total_out, the count of bytes written so far.
        if (stream.avail_out == 0) {
            const auto written = static_cast<qsizetype>(stream.total_out);
            if (written >= out.size()) {
                rc = Z_BUF_ERROR;  // the buffer is full and the stream is not finished
                break;
            }
            stream.next_out = reinterpret_cast<Bytef*>(out.data()) + written;
            stream.avail_out = static_cast<uInt>(std::min(kChunk, out.size() - written));
        }
        // Z_FINISH is requested only once all input has been handed over. Until then Z_OK means
        // progress and Z_STREAM_END means done; anything else, including Z_BUF_ERROR, stops the
        // loop.
        rc = deflate(&stream, inputUsed < inputSize ? Z_NO_FLUSH : Z_FINISH);
        if (rc != Z_OK) break;
    }

    if (rc == Z_STREAM_END) {
        deflateEnd(&stream);
        // Shrinks the buffer from the deflateBound estimate to the bytes actually written.
        out.truncate(static_cast<qsizetype>(stream.total_out));
        // Sizes use integer division, so 3000 bytes logs as 2 KB and anything under 1024 bytes as
        // 0 KB.
        KVRLogWithSender(sender(), QString::asprintf("%s: Compressed file from %d KB to %d KB", kOperation,
                                                     int(data->size() / 1024), int(out.size() / 1024)));
        return out;
    }

    KVRLogWithSender(sender(),
                     QString::asprintf("%s: zlib error while attempting compression: \"%s\" Message: \"%s\"", kOperation,
                                       qPrintable(deflateErrorText(rc)), stream.msg ? stream.msg : "(null)"));
    // Releases zlib's state on the failure path too; the log text is built first because
    // stream.msg belongs to the stream.
    deflateEnd(&stream);
    return std::nullopt;
}
