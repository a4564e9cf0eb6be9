/*
 * Keeps the shell working when renderer control is absent: it passes the delegate on to
 * KVRDelegateAccess, logs that no television will be listed, and reports only this computer's
 * placeholder.
 */
#include "app/OfflineMirroringFacade.h"

#include "KVRCommon/KVRLog.h"

void OfflineMirroringFacade::startWithDelegate(std::shared_ptr<const KelvoroTVDelegate> delegate)
{
    KVRDelegateAccess::setDelegate(std::move(delegate));
    KVRLogWithSender(KVRSender("OfflineMirroringFacade"),
                     QStringLiteral("Renderer control is not part of this build: no television will be listed"));
}

std::vector<MirroringDevice> OfflineMirroringFacade::detectedMediaRenderers()
{
    // Empty name and null handle, matching the placeholder entry the facade puts last.
    return {MirroringDevice{QStringLiteral("iOS"), {}, {}, {}}};
}

void OfflineMirroringFacade::playMediaOnDevice(const QString&, const MirroringDevice&) {}
