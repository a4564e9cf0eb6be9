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
class QAbstractButton;
class QAbstractSlider;
class QImage;
class QObject;
class QSize;
class QWidget;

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

// Control states of the view helpers (the values of the view framework the
// SDK was written for). A Qt button draws its icon per mode: normal for
// Normal, active for Highlighted, disabled for Disabled, selected (and the
// checked form) for Selected.
namespace KVRControlState {
constexpr int Normal = 0;
constexpr int Highlighted = 1;
constexpr int Disabled = 2;
constexpr int Selected = 4;
}  // namespace KVRControlState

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

    // --- Views ------------------------------------------------------------------
    // These take the host's widgets and are defined in the KVRCommonUI library
    // (Qt Widgets): a program that calls them links KVRCommonUI.

    // Hides the first ten child widgets of the web view's first child widget
    // (in child order), where a web view built of plain widgets keeps its
    // scroll-edge decorations. A QWebEngineView draws none, and the widgets
    // below it are the engine's own (hiding them blanks the page): when the
    // view or its first child is one (known by class name, so this library
    // does not link the engine), nothing is hidden.
    static void CleanupWebView(QWidget* webView);

    // Debugging aids. The two hierarchy dumps log "\ndumping view hierarchy
    // of %@\n" (or "\ndumping superview hierarchy of %@\n") and then one line
    // "%@%@\n" (indent, view) for the view and each view below it (or above
    // it, up the parent chain), indented three blanks per level.
    // dumpViewPrefixDesc and dumpSuperviewPrefixDesc append those lines to
    // desc. A view is written as describeView writes it.
    static void dumpViewHierarchy(QWidget* view);
    static void dumpSuperviewHierarchy(QWidget* view);
    static void dumpViewPrefixDesc(QWidget* view, const QString& prefix, QString& desc);
    static void dumpSuperviewPrefixDesc(QWidget* view, const QString& prefix, QString& desc);
    // "<QPushButton: 0x…; frame = (x y; w h); name = 'cast'; hidden = YES>":
    // class, address, geometry in the parent, object name when set, and
    // whether the widget is hidden.
    static QString describeView(const QWidget* view);

    // The image dumps only form file names and hand them to
    // saveImageToDocumentsWithFilename, which writes nothing.
    // dumpButtonPrefixDesc: the button's images for the normal state with
    // the suffix "Normal". dumpButtonImagesForStateSuffix: the button's icon
    // in that state (suffix as given) and its background image (suffix
    // "<suffix>-bg"; a Qt button has none, so it is an empty image).
    // dumpSliderImagesForStateSuffix: the maximum-track, minimum-track and
    // thumb images ("<suffix>-maxtrack", "-mintrack", "-thumb"; a Qt slider
    // has no such images, so they are empty). dumpSliderPrefixDesc does
    // nothing.
    static void dumpButtonPrefixDesc(QAbstractButton* button, const QString& prefix, QString& desc);
    static void dumpButtonImagesForStateSuffix(QAbstractButton* button, int state, const QString& suffix);
    static void dumpSliderPrefixDesc(QAbstractSlider* slider, const QString& prefix, QString& desc);
    static void dumpSliderImagesForStateSuffix(QAbstractSlider* slider, int state, const QString& suffix);
    // The file name "_%@-%p-%.0fx%.0f" (the object's class, its address, the
    // image's width and height in device-independent pixels), plus "-%@"
    // with the suffix when there is one.
    static void saveImageToDocumentsWithObjectSuffix(const QImage& image, const QObject* object,
                                                     const std::optional<QString>& suffix);
    // Does nothing (tests may watch the names handed to it).
    static void saveImageToDocumentsWithFilename(const QImage& image, const QString& filename);
    static void setImageDumpTapForTesting(std::function<void(const QString& filename, const QSize& size)> tap);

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
