target_link_libraries(kvrctl PRIVATE KVRController KVRServer app)
