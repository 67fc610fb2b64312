// Messages between the host and the application, decoded as either side
// decodes them: plain values, method calls and reply envelopes. Whatever
// decodes must encode again, and that encoding is a fixed point.
#include <cstdint>

#include "engine/standard_codec.h"
#include "fuzz_finding.h"

using namespace kovra::engine;
using kovra::fuzz::finding;

namespace {

template <typename Decode>
auto decodedOrNone(Decode decode) -> std::optional<decltype(decode())> {
    try {
        return decode();
    } catch (const MessageCodecException&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));

    // Encoding what was decoded must not fail; a throw here escapes and is reported.
    if (const auto value = decodedOrNone([&] { return StandardMessageCodec::decode(bytes); })) {
        const QByteArray once = StandardMessageCodec::encode(*value);
        if (StandardMessageCodec::encode(StandardMessageCodec::decode(once)) != once) {
            finding("a value does not encode to a fixed point");
        }
    }

    if (const auto call = decodedOrNone([&] { return StandardMethodCodec::decodeMethodCall(bytes); })) {
        const QByteArray once = StandardMethodCodec::encodeMethodCall(*call);
        const MethodCall again = StandardMethodCodec::decodeMethodCall(once);
        if (again.method != call->method || StandardMethodCodec::encodeMethodCall(again) != once) {
            finding("a method call does not encode to a fixed point");
        }
    }

    if (const auto reply = decodedOrNone([&] { return StandardMethodCodec::decodeResponse(bytes); })) {
        const QByteArray once = StandardMethodCodec::encodeResponse(*reply);
        const MethodResponse again = StandardMethodCodec::decodeResponse(once);
        if (again.kind != reply->kind || again.errorCode != reply->errorCode ||
            StandardMethodCodec::encodeResponse(again) != once) {
            finding("a reply envelope does not encode to a fixed point");
        }
    }
    return 0;
}
