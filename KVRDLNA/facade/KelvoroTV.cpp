#include "KVRDLNA/facade/KelvoroTV.h"

#include "KVRDLNA/facade/KelvoroTVPrivate.h"

void KelvoroTV::startWithDelegate(std::shared_ptr<const KelvoroTVDelegate> delegate)
{
    KelvoroTVPrivate::sharedInstance().startWithDelegate(std::move(delegate));
}

void KelvoroTV::startWithDelegateAndAppName(std::shared_ptr<const KelvoroTVDelegate> delegate, const QString& appName)
{
    KelvoroTVPrivate::sharedInstance().startWithDelegateAndName(std::move(delegate), appName);
}

int32_t KelvoroTV::status()
{
    return KelvoroTVPrivate::sharedInstance().status();
}

std::shared_ptr<const KelvoroTVDelegate> KelvoroTV::delegate()
{
    return KelvoroTVPrivate::sharedInstance().delegate();
}

void KelvoroTV::playNextURL(const QString& url)
{
    KelvoroTVPrivate::sharedInstance().playNextURL(url);
}

QString KelvoroTV::SDKVersion()
{
    return KelvoroTVPrivate::SDKVersion();
}

std::optional<QString> KelvoroTV::servicesError()
{
    return KelvoroTVPrivate::sharedInstance().servicesError();
}
