// The local transport's HTTP text: the request as it is formatted and the response as it is
// parsed, malformed forms included.
#include "localtransport.h"

#include "debuglog.h"
#include "sandboxtest.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

using redfish::LocalTransport;

// Turns a request into one text and response texts back into fields, calling the transport's
// conversion functions directly without a connection. The formatting test compares the whole text
// by length, the parsing test runs a table of responses and checks the result, the filled fields
// and the debug log, and the last test maps error numbers.
TEST(LocalTransportText, RequestTextIsMethodUriHeadersAndBody)
{
    wzsrv::HttpRequest rq;
    // The lower-case method must come out as PATCH, while the URI keeps its case.
    rq.method.Assign("patch");
    rq.uri.Assign("/redfish/v1/Systems/1");
    rq.headers.Add("Content-Type", "application/json");
    rq.headers.Add("Host", "127.0.0.1");
    // The body holds a zero byte, so both sides are compared by length; a terminated comparison
    // would stop before the closing brace.
    rq.body.AssignBytes("{\"a\":\0}", 7);
    LibString text;
    LocalTransport::FormatHttpRequest(rq, &text);
    static const char kExpected[] =
        "PATCH /redfish/v1/Systems/1 HTTP/1.1\r\nContent-Type: application/json\r\n"
        "Host: 127.0.0.1\r\n\r\n{\"a\":\0}";
    EXPECT_EQ(std::string(text.data, text.length), std::string(kExpected, sizeof kExpected - 1));
}

TEST(LocalTransportText, ResponsesAreParsedOrRefused)
{
    ZUVO_REQUIRE_SANDBOX();
    DebugLogStart(nullptr, "/tmp/parse.log", nullptr);
    struct Case {
        const char* name;
        std::string text;
        // Each malformed form gives -3, but the fields show how far parsing got. A bad status line
        // leaves status 0 and no reason, while the row without a colon keeps 200, OK and the one
        // header read before the broken line.
        int result;
        unsigned status;
        const char* reason;
        size_t headers;
        std::string body;
        const char* logLine;
    } cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 0, 200, "OK", 1, "", nullptr},
        {"body and lone line ends", "HTTP/1.1 201 Created\nX: 1\rY:2\r\n\r\n{\r\n}", 0, 201,
         "Created", 2, "{\r\n}", nullptr},
        {"no empty line", "HTTP/1.1 204 No Content\r\nA: b", 0, 204, "No Content", 1, "", nullptr},
        {"http 1.0", "HTTP/1.0 200 OK\r\nA: b\r\n\r\n", -3, 0, "", 0, "",
         "Doesn't begin with HTTP/1.1"},
        {"short", "HTTP/1.1", -3, 0, "", 0, "", "Doesn't begin with HTTP/1.1"},
        {"status 42", "HTTP/1.1 42 Odd\r\nA: b\r\n\r\n", -3, 0, "", 0, "", "Invalid status code"},
        {"no number", "HTTP/1.1 ABC Broken\r\nA: b\r\n\r\n", -3, 0, "", 0, "",
         "Invalid status code"},
        {"no headers", "HTTP/1.1 200 OK\r\n\r\n{}", -3, 200, "OK", 0, "", "No headers found"},
        {"no colon", "HTTP/1.1 200 OK\r\nA: b\r\nbroken\r\n\r\n{}", -3, 200, "OK", 1, "",
         "Header line has no colon"},
    };
    for (const Case& c : cases) {
        wzsrv::HttpResponse r;
        // Old content must not survive a parse: the refused rows expect an empty body too.
        r.body.Assign("stale");
        int rc = LocalTransport::ParseHttpResponse(c.text.data(), c.text.size(), &r);
        EXPECT_EQ(rc, c.result) << c.name;
        // The result is returned and also stored in the response, and both must agree.
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_STREQ(r.reason.c_str(), c.reason) << c.name;
        EXPECT_EQ(r.headers.Count(), c.headers) << c.name;
        EXPECT_EQ(std::string(r.body.data, r.body.length), c.body) << c.name;
        if (c.logLine) {
            EXPECT_TRUE(zuvotest::readFile("/tmp/parse.log")
                            .contains(QByteArray("redfish::LocalTransport::ParseHttpResponse: ") +
                                      c.logLine))
                << c.name;
        }
    }
}

TEST(LocalTransportText, NexoErrorsAreTranslated)
{
    struct {
        // Several numbers share one library code: 8, 11, 16, 32 and 110 all become -13. The
        // unknown -1 gives -7, the same as 5.
        int nexo, lib;
    } cases[] = {{0, 0},   {19, -5},  {13, -8},  {22, -2},  {34, -2},   {71, -3}, {95, -4},
                 {8, -13}, {11, -13}, {16, -13}, {32, -13}, {110, -13}, {5, -7},  {-1, -7}};
    for (auto c : cases)
        EXPECT_EQ(redfish::TranslateNexoError(c.nexo), c.lib) << c.nexo;
}

} // namespace
