# The HTTP media server's request routing: the library's percent-decoding
# with the server's NUL check, the refusal of paths that could leave the
# root, and the choice of response (KVRHTTPRoute; no daemon is started).
pkg_check_modules(SKYVANE_FUZZ_MICROHTTPD REQUIRED IMPORTED_TARGET libmicrohttpd)
skyvane_fuzzer(fuzz_http_routing
  SOURCES http_routing_fuzzer.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/server/KVRHTTPRoute.cpp
  LIBS Qt6::Core PkgConfig::SKYVANE_FUZZ_MICROHTTPD)
