/*
 * Sends a serialized message over SMTP through the session held by an SmtpConfig, reaching it
 * through the private parts of both the config and the session. The RecipientsMap overload builds
 * the envelope from the map and refuses it when there are no recipients or no sender. The path
 * overload reads the file, then hands its bytes to the RecipientsMap overload. Sending always ends
 * in the overload that takes a sender and a recipient list.
 */
#include "EmailHelper.h"

#include "SmtpConfig.h"
#include "SmtpConfig_p.h"
#include "SmtpEnvelope.h"
#include "SmtpSession_p.h"
#include "TarnlinkUtil_p.h"

#include <QFile>

using TarnlinkUtil::bundleText;
using TarnlinkUtil::fail;

void EmailHelper::checkEightBitOffered(SmtpConfig& config)
{
    // The config's session runs the check and uses this method's signature as the prefix of any
    // failure message.
    SmtpSessionPrivate::of(SmtpConfigPrivate::of(config).session)
        .checkEightBitOffered(QStringLiteral("void EmailHelper::checkEightBitOffered(SmtpConfig&) -> "));
}

void EmailHelper::sendSmtp(SmtpConfig& config, const QByteArray& eml, const QString& sender,
                           const QStringList& recipients)
{
    SmtpSessionPrivate::of(SmtpConfigPrivate::of(config).session)
        .send(
            SmtpEnvelope{sender, recipients}, eml,
            QStringLiteral("EmailHelper::sendSmtp(CURL*, const QByteArray&, const QString&, const QStringList&) -> "));
}

void EmailHelper::sendSmtp(SmtpConfig& config, const QByteArray& bytes, const RecipientsMap& map)
{
    const QString prefix = QStringLiteral(
        "void EmailHelper::sendSmtp(SmtpConfig&, const QByteArray&, FullEmailAddress&, const RecipientsMap&) -> ");
    // Both the envelope sender and the recipients come from the map.
    const SmtpEnvelope envelope = SmtpEnvelope::of(map);
    if (envelope.recipients.isEmpty())
        fail(prefix, bundleText("NoRecipient"));
    // The recipient check runs first, so a map with neither recipients nor sender fails with
    // NoRecipient.
    if (!SmtpEnvelope::senderOf(map))
        fail(prefix, bundleText("SenderOrFromMandatory"));
    sendSmtp(config, bytes, envelope.sender, envelope.recipients);
}

void EmailHelper::sendSmtp(SmtpConfig& config, const QString& path, const RecipientsMap& map)
{
    const QString prefix =
        QStringLiteral("void EmailHelper::sendSmtp(SmtpConfig&, const QString&, const EmailAddressing&) -> ");
    QFile file(path);
    // ExistingOnly makes a missing file fail instead of being created.
    if (!file.open(QIODevice::ReadOnly | QIODevice::ExistingOnly))
        fail(prefix, file.errorString());
    const QByteArray bytes = file.readAll();
    file.close();
    sendSmtp(config, bytes, map);
}
