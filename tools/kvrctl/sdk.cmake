# kvrctl sdk, and play and discover on the SDK facade.
target_link_libraries(kvrctl PRIVATE KVRFacade app)
