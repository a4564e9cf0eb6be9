#pragma once

#include <QString>

// Digests of a text's UTF-8 bytes, written as lower-case hexadecimal.
class KVRSecurityUtils {
public:
    static QString stringToMD5(const QString& text);   // 32 digits
    static QString stringToSha1(const QString& text);  // 40 digits

    KVRSecurityUtils() = delete;
};
