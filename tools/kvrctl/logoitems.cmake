# kvrctl logo-items: the device registry's logo item factories.
target_link_libraries(kvrctl PRIVATE KVRController)
