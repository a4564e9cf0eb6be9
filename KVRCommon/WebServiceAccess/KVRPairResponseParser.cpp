/*
 * Accepts only Pair return values, reusing one lazily made pair parser; any other type returns
 * nullptr and stops the parse.
 */
#include "KVRCommon/WebServiceAccess/KVRPairResponseParser.h"

KVRElementParser* KVRPairResponseParser::parserForReturnType(const QString& type)
{
    if (type != QLatin1String("kelvoro.model.Pair")) return nullptr;
    if (!pairParser_) pairParser_ = std::make_unique<KVRPairParser>();
    return pairParser_.get();
}
