# kvrctl probe: URL probing from the proxy library.
target_link_libraries(kvrctl PRIVATE KVRProxy)
