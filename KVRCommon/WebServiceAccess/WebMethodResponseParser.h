#pragma once

#include "KVRCommon/WebServiceAccess/KVRElementParser.h"

#include <QVariantList>

#include <memory>
#include <optional>
#include <vector>

// The parser of a web-service reply: the root element "<method>Response"
// holding "return" elements. Each return element is read by the parser that
// parserForReturnType gives for its "type" attribute; the result is the list
// of their values in document order.
class WebMethodResponseParser : public KVRElementParser {
public:
    WebMethodResponseParser() = default;
    explicit WebMethodResponseParser(const QString& methodName) { setMethodName(methodName); }

    // The expected root: the last path component of the method name + "Response".
    void setMethodName(const QString& methodName);
    const QString& responseElementName() const { return responseElementName_; }

    bool parseResponseData(const QByteArray& data) { return parseXML(data); }
    // Present once the root element was accepted (possibly empty).
    const std::optional<QVariantList>& parsedResponseObject() const { return returnValuesList_; }

    // The base gives a new generic parser for any type; nullptr stops the parse.
    virtual KVRElementParser* parserForReturnType(const QString& type);

    KVRElementParser* parserForElementNameAttributes(const QString& name, const Attributes& attributes) override;
    void newElement() override;
    void didParseChildElement(KVRElementParser* child) override;
    QVariant parsedObject() override;

private:
    std::optional<QVariantList> returnValuesList_;
    QString responseElementName_;
    std::vector<std::unique_ptr<KVRElementParser>> returnParsers_;
};
