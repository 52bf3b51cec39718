#pragma once

#include "BadgeRenderer.h"
#include "FromRewrite.h"
#include "GObjectPtr.h"
#include "MessageNotice.h"
#include "RecipientsMap.h"
#include "ResentBlock.h"
#include "tarnlink_export.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QLocale>
#include <QString>

// A stored message rewritten into the re-sent message: its own addressing
// read for the badges, the resent block of the configured addressing on top,
// the badges prepended to its bodies, and the bytes to transmit, checked.
// The bytes to transmit are the stored ones with the new header block and the
// rewritten parts spliced in: a signed or encrypted part or an attached
// message goes out byte for byte as it was stored (line ends made CRLF), or
// the message is refused, when GMime's parser reads such a part only by
// repairing it or when the bytes written would differ. Outside those, 8-bit
// content is made 7-bit wherever an encoding can carry it (see BodyWalk):
// libcurl cannot declare 8-bit data to the server (BODY=8BITMIME).
// The pieces that are the same for every message (the resent block's fields,
// the badge templates, the output buffer) are prepared once; one instance
// serves the messages of a delivery, one at a time.
class TARNLINK_EXPORT MessageRewrite
{
public:
    struct Result {
        // The bytes to transmit: a window on the rewrite's buffer, valid
        // until the next rewrite or until the rewrite goes. Empty when the
        // message is refused.
        QByteArrayView bytes;
        // The number of text parts that received a badge.
        int modifiedParts = 0;
        // The message's subject with its control characters made blanks;
        // null when it has none.
        QString subject;
        // The stored message's own Message-ID, between angle brackets, its
        // control characters made blanks; null when it has none.
        QString messageId;
        // Why the message cannot go out as it was stored (the complete
        // message of the failure); empty when it can.
        QString refusal;
        // The badges put in front of the bodies.
        BadgeRenderer::Badges badges;
        // What the rewrite has to say of the message that does not refuse
        // it (a signed part left as it is, a text part left without badge).
        QList<MessageNotice> notices;
        // The resending mailbox took the author's place in From (or, wrapped,
        // sends the message attached).
        bool authorRewritten = false;
        // The bytes hold 8-bit data that no encoding may carry (an attached
        // original, wrapped): only a server that offers 8BITMIME takes them.
        bool needsEightBitMime = false;
    };

    // addressing is borrowed for the life of the rewrite; domain is that of
    // each Resent-Message-ID; locale formats the date in the badges. Throws
    // Exception when a badge template cannot be read.
    MessageRewrite(const RecipientsMap& addressing, const QString& domain, const QLocale& locale);
    ~MessageRewrite();
    MessageRewrite(const MessageRewrite&) = delete;
    MessageRewrite& operator=(const MessageRewrite&) = delete;

    // Rewrites the message of stored, releasing stored on the way (the
    // rewrite holds the bytes until the result is written). Throws Exception
    // when the configured addressing has no sender or no recipient, when the
    // bytes hold no message or when the resent block cannot be built.
    Result rewrite(QByteArray& stored);

    // When and how the resending mailbox takes the author's place in From;
    // never, by default.
    void setFromRewrite(const FromRewrite& fromRewrite) { m_fromRewrite = fromRewrite; }

private:
    // Whether the message's From is to be the resending mailbox's; a
    // DMARC lookup that failed says so in notices.
    bool rewritesAuthor(GMimeMessage* message, QList<MessageNotice>& notices) const;
    // The result of a message sent attached to a new one (FromRewrite::Style::Wrap).
    Result wrap(const QByteArray& stored, GMimeMessage* message, Result result);

    // Past this size the buffer is not kept for the next message.
    static constexpr guint KeptOutputSize = 4 * 1024 * 1024;

    const RecipientsMap& m_addressing;
    QByteArray m_domain;
    ResentBlock m_resentBlock;
    FromRewrite m_fromRewrite;
    BadgeRenderer m_badges;
    GByteArrayPtr m_output;
};
