# The M3U playlist parser.
skyvane_fuzzer(fuzz_m3u_playlist
  SOURCES m3u_playlist_fuzzer.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/HLSClient/KVRHLSPlaylist.cpp
          ${PROJECT_SOURCE_DIR}/KVRDLNA/HLSClient/KVRHLSPlaylistItem.cpp
  LIBS Qt6::Core)
