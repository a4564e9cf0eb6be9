#pragma once

#include "KVRCommon/WebServiceAccess/KVRElementParser.h"
#include "KVRCommon/WebServiceAccess/KVRPair.h"

// Reads an element with the children "one" and "two" into a KVRPair; other
// children are ignored.
class KVRPairParser : public KVRElementParser {
public:
    void newElement() override { pair_ = KVRPair(); }
    void didParseChildElement(KVRElementParser* child) override;
    QVariant parsedObject() override { return QVariant::fromValue(pair_); }
    const KVRPair& pair() const { return pair_; }

private:
    KVRPair pair_;
};
