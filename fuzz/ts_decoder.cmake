# The transport-stream fix-up decoder.
skyvane_fuzzer(fuzz_ts_decoder
  SOURCES ts_decoder_fuzzer.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/HLSClient/TSStreamDecoder.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/HLSClient/BitStreamReader.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/HLSClient/KVRTSStreamDecoder.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/HLSClient/KVRHLSTransportStreamHandler.cpp
  LIBS Qt6::Core)
