# The DIDL-Lite reader (and the media item built from what it reads), the
# one `didltool read` drives: KVRDidlLite, KVRMediaItem and its resources.
file(GLOB SKYVANE_FUZZ_MEDIAITEMS ${PROJECT_SOURCE_DIR}/KVRModel/MediaItems/*.cpp)
skyvane_fuzzer(fuzz_didl_reader
  SOURCES didl_reader_fuzzer.cpp ${SKYVANE_FUZZ_MEDIAITEMS}
  LIBS KVRCommon platform_plist platform_settings skyvane_resources Qt6::Core)
