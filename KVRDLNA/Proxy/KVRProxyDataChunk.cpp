#include "KVRDLNA/Proxy/KVRProxyDataChunk.h"

std::shared_ptr<KVRProxyDataChunk> KVRProxyDataChunk::headerChunkWithData(const QByteArray& data)
{
    return std::make_shared<KVRProxyDataChunk>(data, Header);
}

std::shared_ptr<KVRProxyDataChunk> KVRProxyDataChunk::bodyChunkWithData(const QByteArray& data)
{
    return std::make_shared<KVRProxyDataChunk>(data, Body);
}

QString KVRProxyDataChunk::description() const
{
    // An empty chunk ends one byte before it starts, as the arithmetic gives.
    return QStringLiteral("[chunk %1-%2]").arg(position_).arg(position_ + length() - 1);
}
