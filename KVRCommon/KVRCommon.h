#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <climits>
#include <cstdint>
#include <functional>
#include <optional>

// Small stateless helpers used across the SDK.
class QImage;

// Image orientation codes: up, down, left, right and their mirrored forms.
namespace KVRImageOrientation {
constexpr int Up = 0;
constexpr int Down = 1;
constexpr int Left = 2;
constexpr int Right = 3;
constexpr int UpMirrored = 4;
constexpr int DownMirrored = 5;
constexpr int LeftMirrored = 6;
constexpr int RightMirrored = 7;
}  // namespace KVRImageOrientation

class KVRCommon {
public:
    // YES when the environment holds the variable with exactly "1" or "YES".
    static bool EnvironmentVariableEnabled(const QString& name);

    // 75.9 -> "1:15", -5 -> "-0:05", 3600 -> "1:00:00", 90061 -> "1d 1:01:01".
    static QString GetFormattedTimeInterval(double seconds);
    // Three integers (colons and blanks skipped) as h, m, s; else 0.
    static double GetTimeIntervalFromFormattedString(const QString& text);

    static QString DurationString(int seconds);
    static QString DurationStringFormat(int seconds, bool format);
    static QString DurationStringFormatPrefix(int seconds, bool format, const QString& prefix);

    static QString BitsBytesToHumanReadableUnit(long long value, const QString& unit);

    // The machine identifier (uname's machine field) and the name mapped from it.
    static QString GetDeviceIdentifier();
    static QString GetDeviceName();
    static QString GetDeviceNameForIdentifier(const QString& identifier);
    static QString GetDeviceInfo();
    static QString GetShortDeviceName();

    // The current renderer's friendly name up to the first blank, colon or
    // semicolon; nothing without a renderer or when the name starts with one.
    static std::optional<QString> GetShortRendererName();
    static std::optional<QString> ShortRendererNameFromFriendlyName(const std::optional<QString>& friendlyName);
    // The device registry supplies the current renderer's friendly name.
    static void setCurrentRendererNameProvider(std::function<std::optional<QString>()> provider);

    static QString GetAppDocumentsDirectory();
    static QString documentsDirectoryPath();

    static QString GetMIMETypeForFileAtPath(const QString& path);

    // "Thu, 01 Jan 1970 00:00:00 GMT". Safe from any thread.
    static QString dateAsString(const QDateTime& date);

    static void logDataContentsWithPrefix(const QByteArray& data, const QString& prefix);

    // An SDK alert. When the host's delegate answers showSDKAlertForType with
    // true, the alert presenter (set by the user-interface layer) shows it on
    // the main thread; otherwise the texts go to alertFromSDKMessageErrorType;
    // with neither the alert is dropped.
    struct Alert {
        int32_t type = 0;
        QString title;
        QString message;
        std::optional<QString> cancelButton;
        QStringList otherButtons;
        std::function<void(int buttonIndex)> onButton;  // the alert delegate, may be empty
    };
    static void showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(
        int32_t type, const QString& title, const QString& message, std::function<void(int)> alertDelegate,
        const std::optional<QString>& cancelButton, const QStringList& otherButtons);
    static void setAlertPresenter(std::function<void(const Alert&)> presenter);

    // Redraws the image upright for its orientation code and, when a side
    // exceeds maxSide, scales it to fit keeping its aspect ratio. A code
    // outside 0...7 throws std::logic_error("Invalid image orientation").
    static QImage ImageWithCorrectOrientation(const QImage& image);
    static QImage ImageWithCorrectOrientationOrientation(const QImage& image, int orientation);
    static QImage ImageWithCorrectOrientationOrientationScaledToSize(const QImage& image, int orientation,
                                                                     int maxSide);

    // The shipped "<name>.html" template as text; htmlWithContent fills the
    // "base" template's one "%@" with the text.
    static std::optional<QString> htmlStringForTemplateWithName(const QString& name);
    static std::optional<QString> htmlWithContent(const QString& content);

    KVRCommon() = delete;
};

// Percent-escapes a text for a URL query component (UTF-8): everything but
// letters, digits and "-._~" is escaped, reserved characters and the blank
// included.
QString KVRURLEncodeQueryComponent(const QString& text);

// User-default helpers over the edition's settings.
class KVRUserDefaultsHelper {
public:
    static qint64 integerForKey(const QString& key, qint64 defaultValue);
    static bool boolForKey(const QString& key, bool defaultValue);
    static QString stringForKey(const QString& key, const QString& defaultValue);
    static void setInteger(const QString& key, qint64 value);
    static void setBool(const QString& key, bool value);
    static void setObject(const QString& key, const QVariant& value);

    KVRUserDefaultsHelper() = delete;
};
