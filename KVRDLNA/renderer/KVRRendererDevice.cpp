/*
 * Holds the description of one renderer found on the network. Every getter and setter takes the
 * per-device mutex_. setFriendlyName and setLocation also fill the derived shortName_ and host_.
 * Two process-wide hooks, the current-device provider and the icon image factory, sit in
 * function-local statics behind a separate mutex. Each hook is copied out under that lock and
 * called only after the lock is released.
 */
#include "KVRDLNA/renderer/KVRRendererDevice.h"

#include <QUrl>

namespace {
using Guard = std::lock_guard<std::mutex>;

// Function-local statics are built on first call, so the hooks and their mutex exist before any
// use, whatever the order of static initialisation.
std::mutex& hooksMutex()
{
    static std::mutex m;
    return m;
}
std::function<std::shared_ptr<KVRRendererDevice>()>& currentDeviceProvider()
{
    static std::function<std::shared_ptr<KVRRendererDevice>()> f;
    return f;
}
std::function<std::shared_ptr<KVRAsyncImage>()>& iconImageFactory()
{
    static std::function<std::shared_ptr<KVRAsyncImage>()> f;
    return f;
}

// Returns the text before the first whitespace, so "Living Room TV" gives "Living". A name without
// whitespace is returned whole, and a null name stays null.
QString firstWord(const QString& name)
{
    if (name.isNull()) return QString();
    for (qsizetype i = 0; i < name.size(); ++i)
        if (name.at(i).isSpace()) return name.left(i);
    return name;
}

// Strict parsing: an unparsable location, or one with no host part (a bare path such as
// "/desc.xml"), yields a null string rather than an empty one.
QString hostOf(const QString& location)
{
    if (location.isNull()) return QString();
    const QUrl url(location, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return QString();
    return url.host();
}

// Lets description() tell a null field, shown as (null), apart from an empty one, shown as "".
QString orNull(const QString& s) { return s.isNull() ? QStringLiteral("(null)") : s; }
}  // namespace

KVRRendererDevice::KVRRendererDevice()
{
    // When an unknown codec exists, a new device starts with it as its only codec.
    // setSupportedCodecs replaces the whole list later.
    if (const KVRCodec* unknown = KVRCodec::unknownCodec()) supportedCodecs_.append(unknown);
}

KVRRendererDevice::KVRRendererDevice(const QString& friendlyName, const QString& modelName,
                                     const QString& modelNumber, const QString& location, const QString& uuid,
                                     const QString& iconURL)
    : KVRRendererDevice()
{
    // The fields are set through the setters so that shortName_ and host_ are derived exactly as
    // on later changes. Each setter takes the lock on its own.
    setFriendlyName(friendlyName);
    setModelName(modelName);
    setModelNumber(modelNumber);
    setIconURL(iconURL);
    setUuid(uuid);
    setLocation(location);
}

KVRRendererDevice::~KVRRendererDevice() = default;

std::shared_ptr<KVRRendererDevice> KVRRendererDevice::currentDevice()
{
    std::function<std::shared_ptr<KVRRendererDevice>()> provider;
    {
        Guard g(hooksMutex());
        provider = currentDeviceProvider();
    }
    // The provider runs with no lock held, so it may itself read or replace the hooks without
    // deadlocking on the non-recursive mutex. With no provider installed the result is nullptr.
    return provider ? provider() : nullptr;
}

void KVRRendererDevice::setCurrentDeviceProvider(std::function<std::shared_ptr<KVRRendererDevice>()> provider)
{
    Guard g(hooksMutex());
    currentDeviceProvider() = std::move(provider);
}

void KVRRendererDevice::setIconImageFactory(std::function<std::shared_ptr<KVRAsyncImage>()> factory)
{
    Guard g(hooksMutex());
    iconImageFactory() = std::move(factory);
}

QString KVRRendererDevice::uuid() const { Guard g(mutex_); return uuid_; }
QList<const KVRCodec*> KVRRendererDevice::supportedCodecs() const { Guard g(mutex_); return supportedCodecs_; }
QStringList KVRRendererDevice::supportedContainers() const { Guard g(mutex_); return supportedContainers_; }
QStringList KVRRendererDevice::supportedProtocols() const { Guard g(mutex_); return supportedProtocols_; }
std::shared_ptr<const ProtocolInfo> KVRRendererDevice::protocolInfo() const { Guard g(mutex_); return protocolInfo_; }

QString KVRRendererDevice::friendlyName() const { Guard g(mutex_); return friendlyName_; }

void KVRRendererDevice::setFriendlyName(const QString& friendlyName)
{
    Guard g(mutex_);
    // QString's == treats null and empty as equal, so isNull is compared as well. Going from null
    // to "" still stores the value and recomputes shortName_.
    if (friendlyName_.isNull() == friendlyName.isNull() && friendlyName_ == friendlyName) return;
    friendlyName_ = friendlyName;
    shortName_ = firstWord(friendlyName);
}

QString KVRRendererDevice::modelName() const { Guard g(mutex_); return modelName_; }
void KVRRendererDevice::setModelName(const QString& v) { Guard g(mutex_); modelName_ = v; }
void KVRRendererDevice::setUuid(const QString& v) { Guard g(mutex_); uuid_ = v; }
QString KVRRendererDevice::manufacturer() const { Guard g(mutex_); return manufacturer_; }
void KVRRendererDevice::setManufacturer(const QString& v) { Guard g(mutex_); manufacturer_ = v; }
bool KVRRendererDevice::canControlVolume() const { Guard g(mutex_); return canControlVolume_; }
void KVRRendererDevice::setCanControlVolume(bool v) { Guard g(mutex_); canControlVolume_ = v; }
bool KVRRendererDevice::canMute() const { Guard g(mutex_); return canMute_; }
void KVRRendererDevice::setCanMute(bool v) { Guard g(mutex_); canMute_ = v; }
// True only when the UUID is exactly "iOS"; no other field is consulted.
bool KVRRendererDevice::isIOSDevice() const { Guard g(mutex_); return uuid_ == QLatin1String("iOS"); }
QString KVRRendererDevice::iconURL() const { Guard g(mutex_); return iconURL_; }
void KVRRendererDevice::setIconURL(const QString& v) { Guard g(mutex_); iconURL_ = v; }
QString KVRRendererDevice::location() const { Guard g(mutex_); return location_; }

void KVRRendererDevice::setLocation(const QString& location)
{
    Guard g(mutex_);
    // The same null-aware check as setFriendlyName, so host_ is reparsed only when the location
    // really changes.
    if (location_.isNull() == location.isNull() && location_ == location) return;
    location_ = location;
    host_ = hostOf(location);
}

QString KVRRendererDevice::modelNumber() const { Guard g(mutex_); return modelNumber_; }
void KVRRendererDevice::setModelNumber(const QString& v) { Guard g(mutex_); modelNumber_ = v; }
QString KVRRendererDevice::modelURL() const { Guard g(mutex_); return modelURL_; }
void KVRRendererDevice::setModelURL(const QString& v) { Guard g(mutex_); modelURL_ = v; }
QString KVRRendererDevice::modelDescription() const { Guard g(mutex_); return modelDescription_; }
void KVRRendererDevice::setModelDescription(const QString& v) { Guard g(mutex_); modelDescription_ = v; }
QString KVRRendererDevice::shortName() const { Guard g(mutex_); return shortName_; }
QString KVRRendererDevice::host() const { Guard g(mutex_); return host_; }
quint64 KVRRendererDevice::priority() const { Guard g(mutex_); return priority_; }
void KVRRendererDevice::setPriority(quint64 v) { Guard g(mutex_); priority_ = v; }
bool KVRRendererDevice::needsProxy() const { Guard g(mutex_); return needsProxy_; }
void KVRRendererDevice::setNeedsProxy(bool v) { Guard g(mutex_); needsProxy_ = v; }
void KVRRendererDevice::setSupportedCodecs(const QList<const KVRCodec*>& v) { Guard g(mutex_); supportedCodecs_ = v; }
void KVRRendererDevice::setSupportedContainers(const QStringList& v) { Guard g(mutex_); supportedContainers_ = v; }
void KVRRendererDevice::setSupportedProtocols(const QStringList& v) { Guard g(mutex_); supportedProtocols_ = v; }

// Created lazily. The cached image is checked under the device lock and the factory is fetched
// under the hooks lock, never both at once, and the factory runs with no lock held. Two threads
// may both run the factory, but only the first image stored is kept and both return it. A null
// factory result leaves the cache empty, so the next call tries again.
std::shared_ptr<KVRAsyncImage> KVRRendererDevice::iconImage() const
{
    std::function<std::shared_ptr<KVRAsyncImage>()> factory;
    {
        Guard g(mutex_);
        if (iconImage_) return iconImage_;
    }
    {
        Guard g(hooksMutex());
        factory = iconImageFactory();
    }
    if (!factory) return nullptr;
    auto image = factory();
    Guard g(mutex_);
    if (!iconImage_) iconImage_ = std::move(image);
    return iconImage_;
}

bool KVRRendererDevice::useRenderingControlService() const { Guard g(mutex_); return useRenderingControlService_; }
void KVRRendererDevice::setUseRenderingControlService(bool v) { Guard g(mutex_); useRenderingControlService_ = v; }
bool KVRRendererDevice::hasReceivedServicesData() const { Guard g(mutex_); return hasReceivedServicesData_; }
void KVRRendererDevice::setHasReceivedServicesData(bool v) { Guard g(mutex_); hasReceivedServicesData_ = v; }
void KVRRendererDevice::setProtocolInfo(std::shared_ptr<const ProtocolInfo> v) { Guard g(mutex_); protocolInfo_ = std::move(v); }

QString KVRRendererDevice::description() const
{
    Guard g(mutex_);
    // Friendly name and model name are quoted, UUID and location are not. Null fields print as
    // (null).
    return QStringLiteral("KVRRendererDevice {friendlyName=\"%1\", modelName=\"%2\", UUID=%3, location=%4}")
        .arg(orNull(friendlyName_), orNull(modelName_), orNull(uuid_), orNull(location_));
}
