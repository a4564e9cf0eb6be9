/*
 * Fills the pair from finished children named one or two; a child without text sets an invalid
 * value.
 */
#include "KVRCommon/WebServiceAccess/KVRPairParser.h"

void KVRPairParser::didParseChildElement(KVRElementParser* child)
{
    const QVariant text = child->characters() ? QVariant(*child->characters()) : QVariant();
    if (child->elementName() == QLatin1String("one"))
        pair_.setOne(text);
    else if (child->elementName() == QLatin1String("two"))
        pair_.setTwo(text);
}
