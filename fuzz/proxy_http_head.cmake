# The proxy's HTTP request head parser and head writer.
skyvane_fuzzer(fuzz_proxy_http_head
  SOURCES proxy_http_head_fuzzer.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/Proxy/KVRProxyHTTPMessage.cpp
  LIBS Qt6::Core)
