# The reader of a set's SOAP answers (the action's out-arguments or a UPnP
# fault), which the control point applies to every answer it takes.
pkg_check_modules(SKYVANE_FUZZ_SOAP REQUIRED IMPORTED_TARGET glib-2.0 libxml-2.0)
skyvane_fuzzer(fuzz_upnp_soap_answer
  SOURCES upnp_soap_answer_fuzzer.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/renderer/upnp/KVRUPnPSOAPMessage.cpp
  LIBS Qt6::Core PkgConfig::SKYVANE_FUZZ_SOAP)
