/*
 * Encodes bytes as standard Base64 text, and decodes such text strictly back to bytes, rejecting
 * bad input rather than repairing it. Both decode overloads end in the char-based one. It checks
 * the length, the padding and every character against a lookup table built once from the alphabet,
 * before producing any output.
 */
#include "KVRCommon/KVRBase64.h"

#include <array>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Filled once: the 6-bit value of each alphabet character, -1 for the rest.
const std::array<int8_t, 256>& decodingTable()
{
    // Built on first use by a lambda; a function-local static is initialised once, even with
    // concurrent callers.
    static const std::array<int8_t, 256> table = [] {
        std::array<int8_t, 256> t;
        t.fill(-1);
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
        return t;
    }();
    return table;
}

}  // namespace

QString KVRBase64::encode(const QByteArray& data)
{
    return encode(data.constData(), static_cast<size_t>(data.size()));
}

QString KVRBase64::encode(const void* bytes, size_t length)
{
    const auto* in = static_cast<const unsigned char*>(bytes);
    QByteArray out;
    // Every started group of three bytes becomes four characters, so 4 input bytes reserve 8.
    out.reserve(static_cast<qsizetype>((length + 2) / 3 * 4));
    size_t i = 0;
    // Full groups only; the bound i + 3 <= length leaves the last one or two bytes for the padded
    // tail.
    for (; i + 3 <= length; i += 3) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
        out.append(kAlphabet[(v >> 18) & 63]).append(kAlphabet[(v >> 12) & 63]);
        out.append(kAlphabet[(v >> 6) & 63]).append(kAlphabet[v & 63]);
    }
    const size_t rest = length - i;
    // One byte left gives two characters plus "==", two bytes left give three characters plus "=".
    if (rest == 1) {
        const uint32_t v = uint32_t(in[i]) << 16;
        out.append(kAlphabet[(v >> 18) & 63]).append(kAlphabet[(v >> 12) & 63]).append("==");
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
        out.append(kAlphabet[(v >> 18) & 63]).append(kAlphabet[(v >> 12) & 63]);
        out.append(kAlphabet[(v >> 6) & 63]).append('=');
    }
    return QString::fromLatin1(out);
}

std::optional<QByteArray> KVRBase64::decode(const QString& text)
{
    // Non-ASCII text is rejected before toLatin1, which would otherwise turn such characters into
    // other bytes.
    for (const QChar c : text)
        if (c.unicode() > 127) return std::nullopt;
    const QByteArray ascii = text.toLatin1();
    return decode(ascii.constData(), static_cast<size_t>(ascii.size()));
}

std::optional<QByteArray> KVRBase64::decode(const char* text, size_t length)
{
    // The check uses the raw length, padding included, so "QQ=" fails here.
    if (length % 4 != 0) return std::nullopt;
    if (length > 0 && !text) return std::nullopt;
    size_t remaining = length;
    while (remaining > 0 && text[remaining - 1] == '=') --remaining;
    // Three or more trailing "=" cannot be padding.
    if (length - remaining > 2) return std::nullopt;

    const auto& table = decodingTable();
    for (size_t i = 0; i < remaining; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c > 127 || table[c] < 0) return std::nullopt;
    }

    // Here remaining % 4 is 0, 2 or 3: "QQ==" leaves 2 characters and gives 1 byte, "QUI=" leaves
    // 3 and gives 2.
    const size_t outLength = remaining * 3 / 4;
    QByteArray out;
    out.reserve(static_cast<qsizetype>(outLength));
    for (size_t i = 0; i < remaining; i += 4) {
        uint32_t v = 0;
        for (size_t k = 0; k < 4; ++k) {
            // A missing last character of the final group counts as 'A' (0).
            const uint32_t six = (i + k < remaining) ? uint32_t(table[static_cast<unsigned char>(text[i + k])]) : 0;
            v = (v << 6) | six;
        }
        const char bytes[3] = {char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
        // The cap drops the bytes that come only from the zero-filled characters of the final
        // group.
        for (size_t k = 0; k < 3 && size_t(out.size()) < outLength; ++k) out.append(bytes[k]);
    }
    return out;
}
