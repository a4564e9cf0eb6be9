/*
 * Tells whether a request's "proxied" field is exactly the bytes "YES"; any other value, or no
 * field, gives false.
 */
#include "KVRDLNA/Proxy/KVRURLRequestProxied.h"

bool isProxied(const QNetworkRequest& request)
{
    return request.rawHeader("proxied") == "YES";
}
