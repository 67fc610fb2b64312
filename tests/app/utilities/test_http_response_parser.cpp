#include <gtest/gtest.h>

#include "utilities/http/http_response_parser.h"

using kovra::http::HttpResponseParser;

namespace {

struct Expected {
    bool complete;
    bool failed;
    int status;
    QByteArray body;
    bool keepAlive;
    qint64 contentLength;
    qsizetype unused = 0;  // bytes at the end the parser must leave
};

// Feeds `wire` whole or one byte at a time, then the end of the connection
// when asked; returns the bytes the parser took.
qsizetype feedAll(HttpResponseParser& parser, const QByteArray& wire, bool bytewise, bool thenEnd) {
    qsizetype used = 0;
    if (bytewise) {
        for (qsizetype i = 0; i < wire.size(); ++i) {
            const size_t took = parser.feed(wire.constData() + i, 1);
            used += qsizetype(took);
            if (took == 0) {
                break;
            }
        }
    } else {
        used = qsizetype(parser.feed(wire.constData(), size_t(wire.size())));
    }
    if (thenEnd) {
        parser.feed(nullptr, 0);
    }
    return used;
}

}  // namespace

TEST(HttpResponseParser, FramesAnswersAndTellsWhetherTheConnectionMayCarryMore) {
    const QByteArray hello = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello";
    const struct {
        const char* name;
        QByteArray wire;
        bool thenEnd;
        qint64 maxBody;
        Expected expected;
    } cases[] = {
        {"by length", hello, false, 1024, {true, false, 200, "hello", true, 5}},
        {"bytes after the answer are left",
         hello + "HTTP/1.1",
         false,
         1024,
         {true, false, 200, "hello", true, 5, 8}},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
         false,
         1024,
         {true, false, 200, "hello", true, -1}},
        {"until the end", "HTTP/1.1 200 OK\r\n\r\nhello", true, 1024, {true, false, 200, "hello", false, -1}},
        {"until an end that has not come",
         "HTTP/1.1 200 OK\r\n\r\nhello",
         false,
         1024,
         {false, false, 200, "hello", false, -1}},
        {"the server closes",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
         false,
         1024,
         {true, false, 200, "ok", false, 2}},
        {"HTTP/1.0",
         "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false,
         1024,
         {true, false, 200, "ok", false, 2}},
        {"HTTP/1.0 kept alive",
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok",
         false,
         1024,
         {true, false, 200, "ok", true, 2}},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 1024, {true, false, 204, "", true, -1}},
        {"a body beyond the bound keeps the bound's worth",
         hello,
         false,
         3,
         {false, true, 200, "hel", true, 5}},
        {"a chunked body beyond the bound",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         false,
         3,
         {false, true, 200, "hel", true, -1}},
        {"cut before its length",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello",
         true,
         1024,
         {false, true, 200, "hello", true, 9}},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, 1024, {false, true, 0, "", false, -1}},
        {"a head above the limit",
         "HTTP/1.1 200 OK\r\nX-Big: " + QByteArray(kovra::http::kMaxHeaderBytes, 'b') + "\r\n\r\n",
         false,
         1024,
         {false, true, 0, "", false, -1}},
    };
    for (const auto& c : cases) {
        for (const bool bytewise : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (bytewise ? ", byte by byte" : ", whole"));
            HttpResponseParser parser;
            parser.maxBody = c.maxBody;
            const qsizetype used = feedAll(parser, c.wire, bytewise, c.thenEnd);
            const Expected& e = c.expected;
            EXPECT_EQ(parser.complete, e.complete);
            EXPECT_EQ(parser.failed, e.failed);
            EXPECT_EQ(parser.response.status, e.status);
            EXPECT_EQ(parser.response.body, e.body);
            if (parser.headComplete) {
                EXPECT_EQ(parser.keepAlive, e.keepAlive);
                EXPECT_EQ(parser.contentLength, e.contentLength);
            }
            if (e.complete) {
                EXPECT_EQ(used, c.wire.size() - e.unused);
            }
        }
    }
    HttpResponseParser parser;
    parser.feed(hello.constData(), size_t(hello.size()));
    EXPECT_EQ(parser.response.header("content-type"), "text/plain");
}

TEST(HttpResponseParser, ABodyOfKnownLengthCanBeReadInPlace) {
    HttpResponseParser parser;
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    ASSERT_EQ(parser.feed(head.constData(), size_t(head.size())), size_t(head.size()));
    EXPECT_EQ(parser.bodyBytesLeft(), 5);

    // The caller reads straight into the body and then tells the parser.
    QByteArray& body = parser.response.body;
    body.append("hel");
    EXPECT_EQ(parser.feedInPlace(0, 3), 3u);
    EXPECT_EQ(parser.bodyBytesLeft(), 2);
    EXPECT_FALSE(parser.complete);
    body.append("lo");
    EXPECT_EQ(parser.feedInPlace(3, 2), 2u);
    EXPECT_TRUE(parser.complete);
    EXPECT_EQ(parser.bodyBytesLeft(), 0);
    EXPECT_EQ(parser.response.body, "hello");

    // Nothing to read in place without a known length.
    HttpResponseParser chunked;
    const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    chunked.feed(chunkedHead.constData(), size_t(chunkedHead.size()));
    EXPECT_TRUE(chunked.headComplete);
    EXPECT_EQ(chunked.bodyBytesLeft(), 0);
}
