# The device description parser with the renderer-URL policy (what the
# control point reads behind every SSDP LOCATION and port-scan hit).
pkg_check_modules(SKYVANE_FUZZ_GUPNP REQUIRED IMPORTED_TARGET gupnp-1.6 libxml-2.0)
skyvane_fuzzer(fuzz_upnp_description
  SOURCES upnp_description_fuzzer.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/renderer/upnp/KVRUPnPDescriptionParser.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/renderer/upnp/KVRRendererURLPolicy.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/renderer/upnp/KVRUPnPValues.cpp
  LIBS Qt6::Core Qt6::Network PkgConfig::SKYVANE_FUZZ_GUPNP)
