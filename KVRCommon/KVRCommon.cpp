/*
 * Stateless helpers for time and size text, device and renderer names, MIME types, dates,
 * templates, images, alerts and stored user defaults. Two hooks, a renderer-name provider and an
 * alert presenter, are set by other layers and kept in globals under one mutex. Readers copy a
 * hook under the lock and call it only after releasing the lock. An alert goes either to that
 * presenter on the main thread or to the host delegate, depending on the delegate's answer for the
 * alert's type.
 */
#include "KVRCommon/KVRCommon.h"

#include "KVRCommon/KVRLog.h"
#include "KVRCommon/KelvoroTVDelegate.h"
#include "platform/dispatch/MainThread.h"
#include "platform/settings/Defaults.h"
#include "platform/settings/Paths.h"

#include <QFile>
#include <QImage>
#include <QTransform>
#include <QLocale>
#include <QMutex>
#include <QStringDecoder>
#include <QSysInfo>
#include <QTimeZone>
#include <QUrl>

#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace {

// Guards both hook globals; it is held only while a hook is copied or assigned, never while one is
// called.
QMutex gHookMutex;
std::function<std::optional<QString>()> gRendererNameProvider;
std::function<void(const KVRCommon::Alert&)> gAlertPresenter;

KVRLogSender sender()
{
    return KVRSender("KVRCommon");
}

}  // namespace

bool KVRCommon::EnvironmentVariableEnabled(const QString& name)
{
    // An unset variable is off, and the comparison is exact, so "yes" or "true" also count as off.
    const char* value = std::getenv(name.toUtf8().constData());
    if (!value) return false;
    const QByteArray v(value);
    return v == "1" || v == "YES";
}

QString KVRCommon::GetFormattedTimeInterval(double seconds)
{
    const QString prefix = seconds < 0 ? QStringLiteral("-") : QString();
    const double s = std::fabs(seconds);
    // Truncates toward zero: 59.9 gives "0:59", not "1:00".
    const long long whole = static_cast<long long>(s);
    if (s < 60) return QString::asprintf("%s0:%.2d", qPrintable(prefix), int(whole));
    if (s < 3600) return QString::asprintf("%s%d:%.2d", qPrintable(prefix), int(whole / 60), int(whole % 60));
    // Example: 3725.4 gives whole 3725, then 3725 / 3600 = 1, 125 / 60 = 2 and 5 seconds, so
    // "1:02:05".
    if (s < 86400)
        return QString::asprintf("%s%d:%.2d:%.2d", qPrintable(prefix), int(whole / 3600), int(whole % 3600 / 60),
                                 int(whole % 60));
    return QString::asprintf("%s%dd %d:%.2d:%.2d", qPrintable(prefix), int(whole / 86400), int(whole % 86400 / 3600),
                             int(whole % 3600 / 60), int(whole % 60));
}

double KVRCommon::GetTimeIntervalFromFormattedString(const QString& text)
{
    qsizetype i = 0;
    long long values[3] = {0, 0, 0};
    // Exactly three numbers are read; "1:30" lacks the third and yields 0, and any text after the
    // third is ignored.
    for (long long& v : values) {
        while (i < text.size() && (text[i] == ':' || text[i].isSpace())) ++i;
        // start is taken before the sign so toLongLong sees "-5"; digits marks where at least one
        // digit must follow.
        qsizetype start = i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        const qsizetype digits = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == digits) return 0;
        bool ok = false;
        v = text.mid(start, i - start).toLongLong(&ok);
        // A number too long for toLongLong reports failure, and the whole result becomes 0.
        if (!ok) return 0;
    }
    // Each field may carry a sign: "1:02:03" gives 3723, "-1:00:00" gives -3600.
    return double(values[0] * 3600 + values[1] * 60 + values[2]);
}

QString KVRCommon::DurationString(int seconds)
{
    return DurationStringFormat(seconds, false);
}

QString KVRCommon::DurationStringFormat(int seconds, bool format)
{
    return DurationStringFormatPrefix(seconds, format, QStringLiteral("Duration: "));
}

QString KVRCommon::DurationStringFormatPrefix(int seconds, bool format, const QString& prefix)
{
    const int h = seconds / 3600;
    const int m = seconds % 3600 / 60;
    const int s = seconds % 60;
    // 3725 gives "1:02:05" unformatted and "Duration: 1 h. 2 min. 5 sec." formatted; zero hours
    // drop the hour field.
    if (!format) return h ? QString::asprintf("%d:%.2d:%.2d", h, m, s) : QString::asprintf("%d:%.2d", m, s);
    if (h) return prefix + QString::asprintf("%d h. %d min. %d sec.", h, m, s);
    if (m) return prefix + QString::asprintf("%d min. %d sec.", m, s);
    return prefix + QString::asprintf("%d sec.", s);
}

QString KVRCommon::BitsBytesToHumanReadableUnit(long long value, const QString& unit)
{
    static const char* const prefixes[] = {"", "K", "M", "G", "T", "P", "E", "Z", "Y"};
    double v = double(value);
    int n = 0;
    // Stops at the ninth prefix, so larger values keep a mantissa of 1024 or more; negative values
    // are never divided. Example: 1536 gives "1.50K".
    while (v >= 1024 && n < 8) {
        v /= 1024;
        ++n;
    }
    return QString::asprintf("%.2f%s", v, prefixes[n]) + unit;
}

QString KVRCommon::GetDeviceIdentifier()
{
    struct utsname u {};
    // A failed uname gives an empty identifier, which then maps to itself.
    if (uname(&u) != 0) return QString();
    return QString::fromUtf8(u.machine);
}

QString KVRCommon::GetDeviceNameForIdentifier(const QString& id)
{
    static const QHash<QString, QString> names = {
        {"iPhone1,1", "iPhone"},
        {"iPhone1,2", "iPhone 3G"},
        {"iPhone2,1", "iPhone 3GS"},
        {"iPhone3,1", "iPhone 4"},
        {"iPhone4,1", "iPhone 4s"},
        {"iPad1,1", "iPad"},
        {"iPad2,1", "iPad 2"},
        {"iPad2,2", "iPad 2"},
        {"iPad3,1", "iPad"},
        {"iPad3,2", "iPad"},
        {"iPad3,3", "iPad"},
        {"iPod1,1", "iPod Touch (1st generation)"},
        {"iPod2,1", "iPod Touch (2nd generation)"},
        {"iPod3,1", "iPod Touch (3rd generation)"},
        {"iPod4,1", "iPod Touch (4th generation)"},
        {"i386", "iPhone Simulator"},
    };
    // An identifier missing from the table is returned as it is.
    return names.value(id, id);
}

QString KVRCommon::GetDeviceName()
{
    return GetDeviceNameForIdentifier(GetDeviceIdentifier());
}

QString KVRCommon::GetDeviceInfo()
{
    return QStringLiteral("%1 @ %2 %3").arg(GetDeviceName(), QSysInfo::productType(), QSysInfo::productVersion());
}

QString KVRCommon::GetShortDeviceName()
{
    // A desktop is not the phone idiom.
    return QStringLiteral("iPad");
}

std::optional<QString> KVRCommon::ShortRendererNameFromFriendlyName(const std::optional<QString>& name)
{
    if (!name) return std::nullopt;
    qsizetype end = 0;
    while (end < name->size() && (*name)[end] != ' ' && (*name)[end] != ':' && (*name)[end] != ';') ++end;
    if (end == 0) return std::nullopt;
    return name->left(end);
}

std::optional<QString> KVRCommon::GetShortRendererName()
{
    // The provider is copied under the lock and called after it is released, so a slow provider,
    // or one that sets the hook again, neither blocks other callers nor deadlocks.
    std::function<std::optional<QString>()> provider;
    {
        QMutexLocker l(&gHookMutex);
        provider = gRendererNameProvider;
    }
    return ShortRendererNameFromFriendlyName(provider ? provider() : std::nullopt);
}

void KVRCommon::setCurrentRendererNameProvider(std::function<std::optional<QString>()> provider)
{
    QMutexLocker l(&gHookMutex);
    gRendererNameProvider = std::move(provider);
}

QString KVRCommon::GetAppDocumentsDirectory()
{
    return Paths::documentsFolder();
}

QString KVRCommon::documentsDirectoryPath()
{
    // Resolved once on the first call and kept, unlike GetAppDocumentsDirectory, which asks each
    // time.
    static const QString path = Paths::documentsFolder();
    return path;
}

QString KVRCommon::GetMIMETypeForFileAtPath(const QString& path)
{
    static const std::pair<const char*, const char*> table[] = {
        {".jpg", "image/jpeg"},       {".png", "image/png"},          {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4a-latm"},  {".m4v", "video/mp4"},          {".mp4", "video/mp4"},
        {".mov", "video/quicktime"},  {".avi", "video/avi"},          {".mkv", "video/x-matroska"},
        {".wmv", "video/x-ms-wmv"},
    };
    // Lower-casing lets ".JPG" match; an ending missing from the table falls back to
    // application/octet-stream.
    const QString lower = path.toLower();
    for (const auto& [ending, type] : table)
        if (lower.endsWith(QLatin1String(ending))) return QString::fromLatin1(type);
    return QStringLiteral("application/octet-stream");
}

QString KVRCommon::dateAsString(const QDateTime& date)
{
    // QLocale is reentrant; one shared instance is safe to use from any thread.
    static const QLocale locale(QLocale::English, QLocale::UnitedStates);
    // A fixed English locale keeps day and month names the same whatever the system language; the
    // time is converted to UTC first.
    return locale.toString(date.toTimeZone(QTimeZone::utc()), QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"));
}

void KVRCommon::logDataContentsWithPrefix(const QByteArray& data, const QString& prefix)
{
    // Stateless decoding reports invalid UTF-8 through hasError, and such data is logged as
    // "(null)" instead of its text.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(data);
    const QString shown = decoder.hasError() ? QStringLiteral("(null)") : text;
    KVRLogWithSender(sender(), QStringLiteral("%1\n%2").arg(prefix, shown));
}

void KVRCommon::showAlertWithTypeTitleMessageDelegateCancelButtonOtherButtons(
    int32_t type, const QString& title, const QString& message, std::function<void(int)> alertDelegate,
    const std::optional<QString>& cancelButton, const QStringList& otherButtons)
{
    // The host delegate chooses, for each alert type, whether the SDK's own presenter shows the
    // alert.
    if (KVRDelegateAccess::showSDKAlertForType(type)) {
        std::function<void(const Alert&)> presenter;
        {
            QMutexLocker l(&gHookMutex);
            presenter = gAlertPresenter;
        }
        if (!presenter) {
            KVRLogWithSender(sender(), QStringLiteral("No alert view available for: %1|%2").arg(title, message));
            return;
        }
        Alert alert{type, title, message, cancelButton, otherButtons, std::move(alertDelegate)};
        // The alert, with its texts and button callback, is copied into the queued call, so the
        // caller's values need not outlive it.
        MainThread::async([presenter, alert] { presenter(alert); });
        return;
    }
    // Only the title, message and type go to the host; the buttons and the callback are not passed
    // on.
    KVRDelegateAccess::alertFromSDK(title, message, type);
}

void KVRCommon::setAlertPresenter(std::function<void(const Alert&)> presenter)
{
    QMutexLocker l(&gHookMutex);
    gAlertPresenter = std::move(presenter);
}

QImage KVRCommon::ImageWithCorrectOrientation(const QImage& image)
{
    // With INT_MAX as the limit no side can exceed it, so the image is only turned, never scaled.
    return ImageWithCorrectOrientationOrientationScaledToSize(image, KVRImageOrientation::Up, INT_MAX);
}

QImage KVRCommon::ImageWithCorrectOrientationOrientation(const QImage& image, int orientation)
{
    return ImageWithCorrectOrientationOrientationScaledToSize(image, orientation, INT_MAX);
}

QImage KVRCommon::ImageWithCorrectOrientationOrientationScaledToSize(const QImage& image, int orientation, int maxSide)
{
    using namespace KVRImageOrientation;
    // The range check comes before the null check, so a bad code throws even for a null image.
    if (orientation < Up || orientation > RightMirrored) throw std::logic_error("Invalid image orientation");
    if (image.isNull()) return image;
    // Codes 4 to 7 are the mirrored forms: they flip horizontally first, then share the rotation
    // of their unmirrored code.
    QImage upright = orientation >= UpMirrored ? image.mirrored(true, false) : image;
    QTransform turn;
    switch (orientation) {
    case Down:
    case DownMirrored: turn.rotate(180); break;
    case Left:
    case LeftMirrored: turn.rotate(-90); break;
    case Right:
    case RightMirrored: turn.rotate(90); break;
    default: break;
    }
    if (!turn.isIdentity()) upright = upright.transformed(turn);
    // A 4000x3000 image with code Left and maxSide 1000 is turned to 3000x4000, then scaled to
    // 750x1000; a maxSide of 0 or less disables scaling.
    if (maxSide > 0 && (upright.width() > maxSide || upright.height() > maxSide))
        upright = upright.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return upright;
}

std::optional<QString> KVRCommon::htmlStringForTemplateWithName(const QString& name)
{
    // Names with "/" or ".." are refused so the path stays under the ":/bundle/" resource prefix;
    // "base" reads ":/bundle/base.html".
    if (name.isEmpty() || name.contains('/') || name.contains(QStringLiteral(".."))) return std::nullopt;
    QFile f(QStringLiteral(":/bundle/") + name + QStringLiteral(".html"));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return QString::fromUtf8(f.readAll());
}

std::optional<QString> KVRCommon::htmlWithContent(const QString& content)
{
    auto base = htmlStringForTemplateWithName(QStringLiteral("base"));
    if (!base) return std::nullopt;
    // Only the first "%@" is replaced, and the content goes in unescaped; a template without one
    // comes back unchanged.
    const qsizetype at = base->indexOf(QStringLiteral("%@"));
    if (at >= 0) base->replace(at, 2, content);
    return base;
}

QString KVRURLEncodeQueryComponent(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

qint64 KVRUserDefaultsHelper::integerForKey(const QString& key, qint64 defaultValue)
{
    auto& d = Defaults::standard();
    // The default applies only when the key is absent; a stored value is returned as the store
    // converts it.
    return d.contains(key) ? d.integerForKey(key) : defaultValue;
}

bool KVRUserDefaultsHelper::boolForKey(const QString& key, bool defaultValue)
{
    auto& d = Defaults::standard();
    return d.contains(key) ? d.boolForKey(key) : defaultValue;
}

QString KVRUserDefaultsHelper::stringForKey(const QString& key, const QString& defaultValue)
{
    auto& d = Defaults::standard();
    // value_or covers a stored value that the store cannot give as a string.
    return d.contains(key) ? d.stringForKey(key).value_or(defaultValue) : defaultValue;
}

void KVRUserDefaultsHelper::setInteger(const QString& key, qint64 value)
{
    Defaults::standard().setInteger(key, value);
    // Each setter calls synchronize right after its write.
    Defaults::standard().synchronize();
}

void KVRUserDefaultsHelper::setBool(const QString& key, bool value)
{
    Defaults::standard().setBool(key, value);
    Defaults::standard().synchronize();
}

void KVRUserDefaultsHelper::setObject(const QString& key, const QVariant& value)
{
    Defaults::standard().setObject(key, value);
    Defaults::standard().synchronize();
}
