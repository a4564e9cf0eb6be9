# The renderer capabilities document: libplist and the QVariant bridge
# (platform/plist), then the capabilities manager that validates and loads
# it and answers per television.
file(GLOB SKYVANE_FUZZ_RENDERER ${PROJECT_SOURCE_DIR}/KVRDLNA/renderer/*.cpp)
skyvane_fuzzer(fuzz_capabilities_plist
  SOURCES capabilities_plist_fuzzer.cpp
          ${PROJECT_SOURCE_DIR}/platform/plist/PropertyList.cpp
          ${SKYVANE_FUZZ_RENDERER}
  LIBS KVRModel KVRCommon platform_dispatch platform_settings skyvane_resources platform_plist Qt6::Core)
