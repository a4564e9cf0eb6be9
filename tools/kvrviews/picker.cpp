// The picker part: --open-picker opens the device picker once everything is
// up, as a tap on the standalone button would (without the tap's context
// check, so that the picker's own answers show even with no --url);
// --automatic-picker turns the delegate's automatic picker on (read by the
// host part when it makes the delegate).

#include "tools/kvrviews/KvrviewsPart.h"

#include "KVRDLNA/DeviceManager/KVRDeviceManager.h"

#include <QTimer>

namespace {

using KvrviewsPart::Run;
using KvrviewsPart::Stage;

bool step(Stage stage, Run& run)
{
    if (stage == Stage::Open && run.has("open-picker")) {
        // From the loop, once the window is on screen.
        QTimer::singleShot(0, [] { KVRDeviceManager::instance().showDevicePickerStandalone(true); });
    }
    return true;
}

const KvrviewsPart::Registrar registrar("picker",
                                        {"--open-picker  --automatic-picker\n"
                                         "      opens the device picker at start; turns the automatic picker on",
                                         {},
                                         {"open-picker", "automatic-picker"},
                                         step});

}  // namespace
