/*
 * Checks both directions of the SOAP layer. envelope and soapAction build a request whose argument
 * values are XML-escaped. readAnswer turns an HTTP status and body into an outcome for one named
 * action. The outcome holds a result code, the named out arguments with entities resolved once,
 * and, for a UPnP fault, its error code and description. Anything that is not a well-formed answer
 * to the requested action reads as a failure with no UPnP code.
 */
#include "KVRDLNA/renderer/upnp/KVRUPnPSOAPMessage.h"

#include <gtest/gtest.h>

namespace {

const char kAVT[] = "urn:schemas-upnp-org:service:AVTransport:1";

// Wraps the given Body content in the standard envelope a renderer sends back, so each case only
// writes the part under test.
QByteArray answer(const QByteArray& inner)
{
    return "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n" +
           inner + "\n</s:Body>\n</s:Envelope>\n";
}

TEST(KVRUPnPSOAPMessage, TheEnvelopeEscapesEveryValue)
{
    const QByteArray body = KVRUPnPSOAPMessage::envelope(
        kAVT, "SetAVTransportURI",
        {{"InstanceID", "0"}, {"CurrentURI", "http://h/a?b=1&c=2"}, {"CurrentURIMetaData", "<DIDL-Lite a=\"x\"/>"}});
    EXPECT_TRUE(body.contains("<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"));
    EXPECT_TRUE(body.contains("<CurrentURI>http://h/a?b=1&amp;c=2</CurrentURI>"));
    EXPECT_TRUE(body.contains("<CurrentURIMetaData>&lt;DIDL-Lite a=&quot;x&quot;/&gt;</CurrentURIMetaData>"));
    EXPECT_EQ(KVRUPnPSOAPMessage::soapAction(kAVT, "Play"), "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"");
}

TEST(KVRUPnPSOAPMessage, AnswersAreReadByName)
{
    // gmediarender's GetPositionInfo answer.
    const auto ok = KVRUPnPSOAPMessage::readAnswer(
        200,
        answer("<u:GetPositionInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
               "<Track>1</Track><TrackDuration>0:01:00</TrackDuration><TrackMetaData>&lt;DIDL-Lite/&gt;</TrackMetaData>"
               "<TrackURI>http://h/a?b=1&amp;amp;c</TrackURI><RelTime>0:00:05</RelTime><AbsTime>0:00:05</AbsTime>"
               "<RelCount>2147483647</RelCount><AbsCount>2147483647</AbsCount></u:GetPositionInfoResponse>"),
        "GetPositionInfo");
    EXPECT_EQ(ok.resultCode, KVRUPnPActionOutcome::kSuccess);
    EXPECT_EQ(ok.out.value("RelTime"), "0:00:05");
    EXPECT_EQ(ok.out.value("TrackMetaData"), "<DIDL-Lite/>");
    EXPECT_EQ(ok.out.value("TrackURI"), "http://h/a?b=1&amp;c");  // one level of escaping left for the caller
    EXPECT_TRUE(ok.out.value("Missing").isNull());

    const QByteArray fault = answer(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>701</errorCode>"
        "<errorDescription>Transition not available</errorDescription></UPnPError></detail></s:Fault>");
    // A UPnP fault counts as a failure with its code and description whether it comes with the
    // usual 500 or with 200, so the status alone does not decide the outcome.
    for (unsigned status : {500u, 200u}) {
        const auto f = KVRUPnPSOAPMessage::readAnswer(status, fault, "Play");
        EXPECT_EQ(f.resultCode, KVRUPnPActionOutcome::kFailed) << status;
        EXPECT_EQ(f.upnpCode, 701) << status;
        EXPECT_EQ(f.upnpDescription, "Transition not available") << status;
    }

    // Each of these must fail with upnpCode 0: the wrong response element, a non-2xx status with a
    // valid response, a fault lacking a UPnPError, malformed or empty XML, a body without an
    // envelope, and a document carrying a DTD.
    const struct {
        const char* what;
        unsigned status;
        QByteArray body;
    } failures[] = {
        {"another action's answer", 200, answer("<u:PauseResponse xmlns:u=\"x\"/>")},
        {"a 404", 404, answer("<u:PlayResponse xmlns:u=\"x\"/>")},
        {"a 500 without a UPnP error", 500, answer("<s:Fault><faultcode>s:Server</faultcode></s:Fault>")},
        {"not XML", 200, "<s:Envelope><s:Body>"},
        {"an empty body", 200, ""},
        {"no envelope", 200, "<PlayResponse/>"},
        {"a DTD", 200, "<!DOCTYPE x [<!ENTITY a \"b\">]>" + answer("<u:PlayResponse xmlns:u=\"x\"/>")},
    };
    for (const auto& c : failures) {
        const auto o = KVRUPnPSOAPMessage::readAnswer(c.status, c.body, "Play");
        EXPECT_EQ(o.resultCode, KVRUPnPActionOutcome::kFailed) << c.what;
        EXPECT_EQ(o.upnpCode, 0) << c.what;
    }
    // The same PlayResponse that failed under 404 succeeds under 200, so the status decided that
    // case; an empty response element needs no out arguments to count as success.
    EXPECT_EQ(KVRUPnPSOAPMessage::readAnswer(200, answer("<u:PlayResponse xmlns:u=\"x\"/>"), "Play").resultCode,
              KVRUPnPActionOutcome::kSuccess);
}

}  // namespace
