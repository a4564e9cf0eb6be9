/*
 * Reads a reply's root element, named after the method, into a list: each return child's parser is
 * chosen by its type attribute, and every valid value it yields is appended in order.
 */
#include "KVRCommon/WebServiceAccess/WebMethodResponseParser.h"

void WebMethodResponseParser::setMethodName(const QString& methodName)
{
    // section('/', -1) keeps the last component: "svc/getPair" gives "getPairResponse", and a name
    // without "/" is used whole.
    responseElementName_ = methodName.section('/', -1) + QStringLiteral("Response");
}

KVRElementParser* WebMethodResponseParser::parserForReturnType(const QString&)
{
    // Each generic parser is kept until this parser is destroyed, so the returned pointer stays
    // valid.
    returnParsers_.push_back(std::make_unique<KVRElementParser>());
    return returnParsers_.back().get();
}

KVRElementParser* WebMethodResponseParser::parserForElementNameAttributes(const QString& name,
                                                                          const Attributes& attributes)
{
    if (name == QLatin1String("return")) return parserForReturnType(attributes.value(QStringLiteral("type")));
    if (name == responseElementName_) return this;
    // Any other element, at the root or below, returns nullptr and stops the parse.
    return nullptr;
}

void WebMethodResponseParser::newElement()
{
    returnValuesList_ = QVariantList();
}

void WebMethodResponseParser::didParseChildElement(KVRElementParser* child)
{
    const QVariant value = child->parsedObject();
    if (value.isValid() && returnValuesList_) returnValuesList_->append(value);
}

QVariant WebMethodResponseParser::parsedObject()
{
    return returnValuesList_ ? QVariant(*returnValuesList_) : QVariant();
}
