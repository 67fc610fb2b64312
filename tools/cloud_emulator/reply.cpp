#include "cloud_emulator/reply.h"

#include <nlohmann/json.hpp>

namespace kovra::emu {

Reply Reply::json(const Json& value, int status) {
    return Reply{status, toJsonBytes(value), kJsonContentType, {}, false};
}

Reply Reply::error(int status, const QString& text) {
    return json(Json{{"error", utf8(text)}}, status);
}

Reply Reply::bytes(QByteArray body) {
    return Reply{200, std::move(body), kChunkContentType, {}, false};
}

}  // namespace kovra::emu
