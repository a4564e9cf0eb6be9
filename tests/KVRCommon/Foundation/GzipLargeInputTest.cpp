// gzip of an input of 4 GiB and more, which zlib takes in 32-bit pieces.
// The input is zero pages mapped without memory behind them, with a marker
// in its last page, so the test needs little memory but some CPU time.
#include "KVRCommon/KVRGzipUtility.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

TEST(KVRGzipUtility, InputOfFourGibibytesAndMoreIsCompressedWhole)
{
    const qsizetype size = (qsizetype(1) << 32) + 4096 * 3 + 17;
    void* mapped = ::mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                          -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* bytes = static_cast<char*>(mapped);
    const char marker[] = "the end of a very long log";
    std::memcpy(bytes + size - sizeof(marker), marker, sizeof(marker));
    const auto gz = KVRGzipUtility::gzipData(QByteArray::fromRawData(bytes, size));
    ::munmap(mapped, size_t(size));
    ASSERT_TRUE(gz);

    // Inflate it in pieces: every byte comes back, the marker last.
    z_stream s{};
    ASSERT_EQ(inflateInit2(&s, 31), Z_OK);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz->constData()));
    s.avail_in = uInt(gz->size());
    QByteArray piece(1 << 20, Qt::Uninitialized);
    qsizetype total = 0;
    QByteArray tail;
    int rc = Z_OK;
    while (rc == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(piece.data());
        s.avail_out = uInt(piece.size());
        rc = inflate(&s, Z_NO_FLUSH);
        const qsizetype got = piece.size() - qsizetype(s.avail_out);
        total += got;
        const qsizetype keep = std::min(got, qsizetype(sizeof(marker)));
        tail = (tail + QByteArray(piece.constData() + got - keep, keep)).right(qsizetype(sizeof(marker)));
    }
    inflateEnd(&s);
    EXPECT_EQ(rc, Z_STREAM_END);  // the trailer's CRC and length matched
    EXPECT_EQ(total, size);
    EXPECT_EQ(tail, QByteArray(marker, sizeof(marker)));
}
