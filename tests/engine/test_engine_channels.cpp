// The codec is the only way values cross between host and application, so
// its byte layout and its refusals are tested directly; the channels are
// tested end to end through the in-process messenger.
#include <gtest/gtest.h>
#include <QByteArray>

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "engine/standard_codec.h"
#include "run_task.h"

using namespace kovra::engine;
using kovra::test::runTask;

namespace {

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

TEST(StandardMessageCodec, EncodesEachTypeWithItsLayout) {
    struct Case {
        QVariant value;
        QByteArray bytes;
    };
    const Case cases[] = {
        {QVariant(), hex("00")},
        {true, hex("01")},
        {false, hex("02")},
        {-1, hex("03ffffffff")},
        {qlonglong(2147483647), hex("03ffffff7f")},
        {qlonglong(2147483648LL), hex("040000008000000000")},
        {1.5, hex("0600000000000000000000000000f83f")},  // padded to 8
        {QStringLiteral("ü"), hex("0702c3bc")},
        {QByteArray("\x01\x02", 2), hex("08020102")},
        {QVariantList{1, QStringLiteral("a")}, hex("0c0203010000000701"
                                                   "61")},
        {QVariantMap{{QStringLiteral("k"), false}}, hex("0d0107016b02")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        EXPECT_EQ(StandardMessageCodec::encode(c.value), c.bytes);
        const QVariant back = StandardMessageCodec::decode(c.bytes);
        EXPECT_EQ(StandardMessageCodec::encode(back), c.bytes);
    }
}

TEST(StandardMessageCodec, SizesUseOneThreeOrFiveBytes) {
    for (int n : {253, 254, 65535, 65536}) {
        const QByteArray bytes = StandardMessageCodec::encode(QByteArray(n, 'x'));
        const int header = n < 254 ? 2 : n <= 0xffff ? 4 : 6;
        EXPECT_EQ(bytes.size(), header + n) << n;
        EXPECT_EQ(StandardMessageCodec::decode(bytes).toByteArray().size(), n);
    }
}

TEST(StandardMessageCodec, NestedValuesSurviveTheRoundTrip) {
    const QVariantMap file{{QStringLiteral("path"), QStringLiteral("/tmp/ä b.txt")},
                           {QStringLiteral("size"), qlonglong(5'000'000'000LL)},
                           {QStringLiteral("deleteWhenCopied"), false},
                           {QStringLiteral("ratio"), 0.25}};
    const QVariant value = QVariantList{file, QVariant(), QVariantList{}};
    EXPECT_EQ(StandardMessageCodec::decode(StandardMessageCodec::encode(value)), value);
}

TEST(StandardMessageCodec, RefusesMalformedInput) {
    const char* inputs[] = {
        "",                  // nothing
        "03ffff",            // truncated integer
        "0705616263",        // string shorter than its size
        "05",                // unknown type
        "0000",              // trailing byte
        "0d01030100000001",  // map key that is not a string
        "0702c328",          // invalid UTF-8
        "0cff",              // list size truncated
    };
    for (const char* input : inputs) {
        EXPECT_THROW(StandardMessageCodec::decode(hex(input)), MessageCodecException) << input;
    }
    QVariantList deep;
    for (int i = 0; i < 100; ++i) {
        // QVariant(deep): with braces alone some compilers copy the list.
        deep = QVariantList{QVariant(deep)};
    }
    EXPECT_THROW(StandardMessageCodec::encode(deep), MessageCodecException);
}

TEST(StandardMethodCodec, EnvelopesRoundTripAndEmptyMeansNotImplemented) {
    const MethodCall call = StandardMethodCodec::decodeMethodCall(
        StandardMethodCodec::encodeMethodCall({QStringLiteral("getLocalIp"), QVariant()}));
    EXPECT_EQ(call.method, QStringLiteral("getLocalIp"));
    EXPECT_FALSE(call.arguments.isValid());

    EXPECT_EQ(StandardMethodCodec::encodeResponse(MethodResponse::success(7)), hex("000307000000"));
    const auto error = StandardMethodCodec::decodeResponse(
        StandardMethodCodec::encodeResponse(MethodResponse::error("E", "broke", 3)));
    EXPECT_EQ(error.kind, MethodResponse::Kind::error);
    EXPECT_EQ(error.errorCode, QStringLiteral("E"));
    EXPECT_EQ(error.errorMessage, QStringLiteral("broke"));
    EXPECT_EQ(error.value.toInt(), 3);
    EXPECT_EQ(StandardMethodCodec::decodeResponse({}).kind, MethodResponse::Kind::notImplemented);
    EXPECT_THROW(StandardMethodCodec::decodeResponse(hex("02")), MessageCodecException);
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(hex("0300000000"
                                                           "00")),
                 MessageCodecException);
}

class ChannelTest : public ::testing::Test {
protected:
    EngineMessenger messenger;
    MethodChannel host{QStringLiteral("test/channel"), messenger.hostSide()};
    MethodChannel app{QStringLiteral("test/channel"), messenger.applicationSide()};
};

TEST_F(ChannelTest, MissingHandlerAndNotImplementedAreBothEmpty) {
    EXPECT_FALSE(runTask(app.invokeMethod(QStringLiteral("anything"))).isValid());
    EXPECT_EQ(runTask(app.invoke(QStringLiteral("anything"))).kind, MethodResponse::Kind::notImplemented);

    host.setMethodCallHandler(
        MethodChannel::ReplyHandler([](const MethodCall&, MethodReply reply) { reply.notImplemented(); }));
    EXPECT_FALSE(runTask(app.invokeMethod(QStringLiteral("anything"))).isValid());

    // A handler that drops its reply unanswered also answers "not implemented".
    host.setMethodCallHandler(MethodChannel::ReplyHandler([](const MethodCall&, MethodReply) {}));
    EXPECT_EQ(runTask(app.invoke(QStringLiteral("anything"))).kind, MethodResponse::Kind::notImplemented);
}

TEST_F(ChannelTest, ValuesAndErrorsCrossBothWays) {
    host.setMethodCallHandler(MethodChannel::ReplyHandler([](const MethodCall& call, MethodReply reply) {
        if (call.method == QStringLiteral("echo")) {
            reply.success(call.arguments);
        } else {
            reply.error(QStringLiteral("bad"), QStringLiteral("no such thing"));
        }
    }));
    const QVariant argument = QVariantMap{{QStringLiteral("n"), 1}};
    EXPECT_EQ(runTask(app.invokeMethod(QStringLiteral("echo"), argument)), argument);
    try {
        runTask(app.invokeMethod(QStringLiteral("other")));
        FAIL() << "expected an error";
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("bad"));
        EXPECT_EQ(e.message(), QStringLiteral("no such thing"));
    }

    // A coroutine handler's exception becomes an error answer.
    app.setMethodCallHandler(MethodChannel::AsyncHandler([](MethodCall) -> QCoro::Task<MethodResponse> {
        throw std::runtime_error("handler failed");
        co_return MethodResponse::success();
    }));
    EXPECT_THROW(runTask(host.invokeMethod(QStringLiteral("x"))), PlatformException);
}

TEST_F(ChannelTest, MessagesArriveInOrderAndNeverInsideTheSendersCall) {
    QStringList seen;
    app.setMethodCallHandler(MethodChannel::ReplyHandler([&seen](const MethodCall& call, MethodReply reply) {
        seen << call.method;
        reply.success();
    }));
    host.send(QStringLiteral("one"));
    host.send(QStringLiteral("two"));
    host.send(QStringLiteral("three"));
    EXPECT_TRUE(seen.isEmpty());
    ASSERT_TRUE(kovra::test::waitUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (QStringList{"one", "two", "three"}));
}

TEST_F(ChannelTest, ObserverSeesEncodedTrafficWithRepliesPaired) {
    QList<ChannelTraffic> traffic;
    messenger.setTrafficObserver([&traffic](const ChannelTraffic& t) { traffic << t; });
    host.setMethodCallHandler(MethodChannel::ReplyHandler(
        [](const MethodCall&, MethodReply reply) { reply.success(QStringLiteral("ok")); }));
    runTask(app.invokeMethod(QStringLiteral("ping")));
    ASSERT_EQ(traffic.size(), 2);
    EXPECT_EQ(traffic[0].direction, ChannelTraffic::Direction::appToHost);
    EXPECT_FALSE(traffic[0].isReply);
    EXPECT_EQ(StandardMethodCodec::decodeMethodCall(traffic[0].bytes).method, QStringLiteral("ping"));
    EXPECT_TRUE(traffic[1].isReply);
    EXPECT_EQ(traffic[1].sequence, traffic[0].sequence);
    EXPECT_EQ(StandardMethodCodec::decodeResponse(traffic[1].bytes).value.toString(), QStringLiteral("ok"));
}

}  // namespace

TEST_F(ChannelTest, ACallingChannelThatGoesLeavesTheServingOnesHandler) {
    host.setMethodCallHandler(MethodChannel::ReplyHandler(
        [](const MethodCall&, MethodReply reply) { reply.success(QStringLiteral("served")); }));
    {
        // Another object on the same side that only calls out, made and dropped.
        MethodChannel caller{QStringLiteral("test/channel"), messenger.hostSide()};
    }
    EXPECT_EQ(runTask(app.invokeMethod(QStringLiteral("x"))), QVariant(QStringLiteral("served")));
    {
        MethodChannel replacing{QStringLiteral("test/channel"), messenger.hostSide()};
        replacing.setMethodCallHandler(
            MethodChannel::ReplyHandler([](const MethodCall&, MethodReply reply) { reply.success(1); }));
    }
    // The one that served last takes its handler with it.
    EXPECT_FALSE(runTask(app.invokeMethod(QStringLiteral("x"))).isValid());
}
