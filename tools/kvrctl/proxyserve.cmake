# kvrctl proxy-serve: the media proxy.
target_link_libraries(kvrctl PRIVATE KVRProxy)
