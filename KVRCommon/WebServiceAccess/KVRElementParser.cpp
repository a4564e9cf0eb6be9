/*
 * Drives tree-shaped XML parsing. A QXmlStreamReader loop hands each start element to the current
 * parser's parserForElementNameAttributes, which picks the parser for that child, and each end
 * element climbs back through parent pointers. A parser collects its element's text between
 * resetForElement and finishElement and exposes it through parsedObject. The base parser answers
 * every child with its own lazily made generic parser.
 */
#include "KVRCommon/WebServiceAccess/KVRElementParser.h"

#include <QLocale>
#include <QTimeZone>
#include <QXmlStreamReader>

class KVRElementParserDriver {
public:
    static bool run(KVRElementParser& root, const QByteArray& data)
    {
        QXmlStreamReader reader(data);
        reader.setNamespaceProcessing(true);
        KVRElementParser* delegate = &root;
        bool stopped = false;
        while (!reader.atEnd()) {
            const auto token = reader.readNext();
            // Document type declarations and entity references end parsing with an error, so no
            // declared entity is ever expanded. These checks still run after dispatch has stopped.
            if (token == QXmlStreamReader::DTD) {
                reader.raiseError(QStringLiteral("Document type declarations are not accepted."));
                break;
            }
            if (token == QXmlStreamReader::EntityReference) {
                reader.raiseError(QStringLiteral("Undeclared entity."));
                break;
            }
            if (stopped) continue;  // keep reading only to check the rest is well-formed
            switch (token) {
            case QXmlStreamReader::StartElement: {
                KVRElementParser::Attributes attributes;
                // Keyed by the name as written ("xsi:type" is not "type").
                for (const auto& a : reader.attributes())
                    attributes.insert(a.qualifiedName().toString(), a.value().toString());
                const QString name = reader.name().toString();
                KVRElementParser* next = delegate->parserForElementNameAttributes(name, attributes);
                // A null parser stops dispatch for the rest of the document, but the result still
                // depends on whether the rest is well-formed.
                if (!next) {
                    stopped = true;
                } else if (next == delegate) {
                    // Reusing the current parser resets it with no parent, so the child's end
                    // element leaves the delegate unchanged.
                    next->resetForElement(name, attributes, nullptr);
                    next->newElement();
                } else {
                    next->resetForElement(name, attributes, delegate);
                    next->newElement();
                    delegate = next;
                }
                break;
            }
            case QXmlStreamReader::Characters:
                // Text, including any whitespace between child elements, goes to whichever parser
                // is current.
                delegate->appendCharacters(reader.text());
                break;
            case QXmlStreamReader::EndElement: {
                KVRElementParser* finished = delegate;
                finished->finishElement();
                if (KVRElementParser* parent = finished->parent()) {
                    // The parent sees the child after finishElement has run, so the child's
                    // parsedObject is already readable at that point.
                    parent->didParseChildElement(finished);
                    delegate = parent;
                }
                break;
            }
            default:
                break;
            }
        }
        if (reader.hasError()) {
            // The error is stored on the root parser passed in, whichever parser was current when
            // it occurred.
            root.errorString_ = reader.errorString();
            return false;
        }
        root.errorString_.clear();
        return true;
    }
};

std::unique_ptr<KVRElementParser> KVRElementParser::parser()
{
    return std::make_unique<KVRElementParser>();
}

bool KVRElementParser::parseXML(const QByteArray& data)
{
    return KVRElementParserDriver::run(*this, data);
}

KVRElementParser* KVRElementParser::parserForElementNameAttributes(const QString&, const Attributes&)
{
    // One generic parser per parser is reused for every child. Because each generic parser makes
    // its own child lazily, nesting builds one generic parser per depth.
    if (!genericParser_) genericParser_ = std::make_unique<KVRElementParser>();
    return genericParser_.get();
}

QVariant KVRElementParser::parsedObject()
{
    // An element with no character data leaves this unset, giving an invalid QVariant rather than
    // an empty string.
    return immutableCharacters_ ? QVariant(*immutableCharacters_) : QVariant();
}

void KVRElementParser::resetForElement(const QString& name, const Attributes& attributes, KVRElementParser* parent)
{
    elementName_ = name;
    attributes_ = attributes;
    parent_ = parent;
    mutableCharacters_.reset();
    immutableCharacters_.reset();
}

void KVRElementParser::appendCharacters(QStringView text)
{
    if (!mutableCharacters_) mutableCharacters_ = QString();
    mutableCharacters_->append(text);
}

void KVRElementParser::finishElement()
{
    immutableCharacters_ = mutableCharacters_;
    mutableCharacters_.reset();
}

bool KVRElementParser::boolFromString(const QString& text)
{
    // Only the exact text "true" is true; "TRUE", "1" or text with surrounding spaces gives false.
    return text == QLatin1String("true");
}

std::optional<QDateTime> KVRElementParser::dateFromString(const QString& text)
{
    // Date and time are read apart and joined in UTC: read as one local time,
    // a time in the local zone's spring gap would not exist and one in its
    // autumn overlap could be taken an hour off.
    const qsizetype t = text.indexOf(QLatin1Char('T'));
    if (t < 0 || !text.endsWith(QLatin1Char('Z'))) return std::nullopt;
    const QDate date = QDate::fromString(text.left(t), QStringLiteral("yyyy-MM-dd"));
    // The time is everything between the T and the final Z. In a 24-character text with T at index
    // 10, mid(11, 12) takes the 12 characters of HH:mm:ss.zzz.
    const QTime time = QTime::fromString(text.mid(t + 1, text.size() - t - 2), QStringLiteral("HH:mm:ss.zzz"));
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time, QTimeZone::utc());
}

std::optional<QDateTime> KVRElementParser::dateFromShortString(const QString& text)
{
    // The C locale makes the reading independent of the user's locale, and the date is placed at
    // midnight UTC.
    const QDate date = QLocale::c().toDate(text, QLocale::ShortFormat);
    if (!date.isValid()) return std::nullopt;
    return QDateTime(date, QTime(0, 0), QTimeZone::utc());
}
