#pragma once

#include <QByteArray>
#include <QString>

namespace kovra {

// base64url (RFC 4648 §5) with every "=" removed: the text form of every key,
// signature, nonce, token, hash and sealed blob.
QString base64UrlNoPadding(const QByteArray& bytes);

// Adds "=" back to a multiple of four, then decodes strictly: a character
// outside the alphabet, misplaced padding, a length of 1 mod 4 or non-zero
// trailing bits raise FormatException.
QByteArray base64UrlNoPaddingDecode(const QString& text);

// The one padded value of the protocols (the local transfer's file-name
// header): the length must already be a multiple of four.
QByteArray base64UrlDecodePadded(const QString& text);
QString base64UrlPadded(const QByteArray& bytes);

// 12 secure random bytes as 16 base64url characters (prefixed by its users).
QString randomToken();
// 16 secure random bytes as 22 base64url characters.
QString newNonce();

}  // namespace kovra
