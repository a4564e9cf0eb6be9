# The SDK with kvrviews as its host: the facade, the application's start-up
# steps (hooks, user interface), kvrctl's delegate pieces.
target_link_libraries(kvrviews PRIVATE KVRFacade app KVRDLNACommon KVRRendererUPnP)
