#include "MessageRewrite.h"

#include "EmailHelper.h"
#include "Exception.h"
#include "TarnlinkUtil_p.h"

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;

MessageRewrite::MessageRewrite(const RecipientsMap& addressing, const QString& domain, const QLocale& locale)
    : m_addressing(addressing)
    , m_resentBlock(addressing, domain)
    , m_badges(locale)
{
}

MessageRewrite::~MessageRewrite() = default;

MessageRewrite::Result MessageRewrite::rewrite(QByteArray& stored)
{
    // Deliberately the engine's name (see Exception.h).
    const QString prefix = QStringLiteral("void EmailResender::resend(QByteArray&, RecipientsMap, const QString&) -> ");
    if (!m_addressing.contains(EmailRecipient::sender) && !m_addressing.contains(EmailRecipient::from))
        fail(prefix, bundleText("UndefinedFromAddress"));
    if (!m_addressing.contains(EmailRecipient::to) && !m_addressing.contains(EmailRecipient::cc)
        && !m_addressing.contains(EmailRecipient::bcc))
        fail(prefix, bundleText("UndefinedRecipient"));

    GObjectPtr<GMimeMessage> message(EmailHelper::parseMessage(stored));
    if (!message)
        fail(prefix, bundleText("IllegalEmailRawData"));
    // The message holds the bytes it was parsed from: without this reference
    // they go with it, before the message is written.
    stored = QByteArray();

    Result result;
    result.badges = m_badges.render(message.get());
    if (!m_resentBlock.isValid())
        fail(prefix, m_resentBlock.errorText());
    m_resentBlock.addTo(message.get());
    result.modifiedParts = EmailHelper::prependBodies(message.get(), result.badges.text, result.badges.html);
    // A subject is the stored message's text: a line end in it must not
    // forge a line of the caller's trace.
    result.subject = EmailHelper::printable(EmailHelper::emailSubject(message.get()));

    // The buffer serves the next message, unless the last one grew it large.
    if (!m_output || m_output->len > KeptOutputSize)
        m_output.reset(g_byte_array_new());
    const QByteArrayView written = EmailHelper::serialize(message.get(), true, m_output.get());
    message.reset();
    try {
        EmailHelper::checkTransmittable(QByteArray::fromRawData(written.data(), written.size()));
        result.bytes = written;
    } catch (const Exception& e) {
        result.refusal = e.detail();
    }
    return result;
}
