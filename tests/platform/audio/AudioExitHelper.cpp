// Switches the default output to the virtual device, installs the exit
// hooks and then either exits without restoring ("exit") or waits to be
// ended by a signal ("wait"). Used by the tests of the exit hooks.
#include "platform/audio/PulseAudioHardware.h"
#include "platform/audio/SystemAudioOutput.h"
#include "platform/audio/VirtualAudioDevice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    PulseAudioHardware hw;
    static SystemAudioOutput output(hw, argv[1]);
    SystemAudioOutput::installExitHooks();
    const AudioStatus status = output.switchTo(VirtualAudioDevice::kDeviceName);
    std::printf("%s %s\n", status ? "ready" : "failed", status.message().c_str());
    std::fflush(stdout);
    if (!status) return 1;
    if (std::strcmp(argv[2], "exit") == 0) std::exit(0);
    for (;;) ::pause();
}
