#pragma once

#include "KVRCommon/WebServiceAccess/KVRPairParser.h"
#include "KVRCommon/WebServiceAccess/WebMethodResponseParser.h"

#include <memory>

// A reply whose return values are pairs ("kelvoro.model.Pair"); a return
// value of any other type stops the parse.
class KVRPairResponseParser : public WebMethodResponseParser {
public:
    using WebMethodResponseParser::WebMethodResponseParser;
    KVRElementParser* parserForReturnType(const QString& type) override;

private:
    std::unique_ptr<KVRPairParser> pairParser_;
};
