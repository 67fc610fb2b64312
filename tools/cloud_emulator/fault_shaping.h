#pragma once

#include <QByteArray>
#include <QStringList>

#include "cloud_emulator/emulator_types.h"
#include "utilities/http/http_request_parser.h"

// What the rules that reshape an answer make of it: padding and floods.
namespace kovra::emu {

// The body with white space after its first byte, `size` bytes in all, so a
// JSON answer keeps its value; a body of that size or more stays as it is.
QByteArray paddedBody(const QByteArray& body, qint64 size);

// One header of about `size` bytes on the wire.
http::HttpHeaders paddingHeader(qint64 size);

// The frames of a flood rule: its body `repeat` times, each "{n}" in it
// replaced by the frame's number from 0.
QStringList floodFrames(const FaultRule& rule);

}  // namespace kovra::emu
