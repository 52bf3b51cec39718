#pragma once

// Internal to libtarnlink: neither installed nor exported.

#include "BadgeRenderer.h"
#include "RecipientsMap.h"

#include <QByteArray>

#include <gmime/gmime.h>

// A new message from the resending mailbox that carries a stored one as an
// attached message/rfc822 part, byte for byte: the way a mailing list
// forwards a message that it must not alter (RFC 7960 section 4.1.3).
namespace MessageWrap {

struct Wrapped {
    QByteArray bytes;
    // The attached message holds octets over 127, which only a server that
    // offers 8BITMIME takes (RFC 2046 section 5.2.1: a message/rfc822 part
    // has no encoding that would make it 7-bit).
    bool eightBit = false;
};

// The stored bytes, line ends made CRLF, without the Bcc and Resent-Bcc
// fields of their top header block (folded lines included).
QByteArray attachable(const QByteArray& stored);

// From: the configured authors (else the sender), To and Cc: the configured
// recipients, Subject: the stored one as it was, Reply-To: the stored one,
// else the author's From, a new Date and Message-ID (in domain); a
// multipart/mixed body of the badges (a multipart/alternative of the text
// and the HTML badge) and the stored message. message is the parse of
// stored, read only.
Wrapped build(const QByteArray& stored, GMimeMessage* message, const RecipientsMap& addressing,
              const QByteArray& domain, const BadgeRenderer::Badges& badges);

} // namespace MessageWrap
