#pragma once

// Pieces shared by the kvrctl subcommands that use the device registry.
namespace KvrctlRegistry {

// The renderer capabilities the SDK has at start without a download:
// Ostrel the stored list (the built-in one stored on first use), Vantrel
// its built-in document.
void loadCapabilitiesAsAtStart();

}  // namespace KvrctlRegistry
