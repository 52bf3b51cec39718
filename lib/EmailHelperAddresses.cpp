#include "EmailHelper.h"

#include "GObjectPtr.h"
#include "TarnlinkUtil_p.h"

#include <QSet>

#include <memory>

using TarnlinkUtil::bundleText;

namespace {

GMimeAddressType addressType(EmailRecipient::Recipient role)
{
    switch (role) {
    case EmailRecipient::sender:
        return GMIME_ADDRESS_TYPE_SENDER;
    case EmailRecipient::replyto:
        return GMIME_ADDRESS_TYPE_REPLY_TO;
    case EmailRecipient::to:
        return GMIME_ADDRESS_TYPE_TO;
    case EmailRecipient::cc:
        return GMIME_ADDRESS_TYPE_CC;
    case EmailRecipient::bcc:
        return GMIME_ADDRESS_TYPE_BCC;
    default:
        return GMIME_ADDRESS_TYPE_FROM;
    }
}

QString comparisonKey(const FullEmailAddress* address)
{
    return address->email().trimmed().toLower();
}

} // namespace

QList<FullEmailAddress*>* EmailHelper::mailboxesFrom(EmailRecipient::Recipient role, GMimeMessage* message)
{
    if (role == EmailRecipient::unknown)
        return nullptr;
    InternetAddressList* addresses = g_mime_message_get_addresses(message, addressType(role));
    if (internet_address_list_length(addresses) <= 0)
        return nullptr;
    QList<FullEmailAddress*>* list = nullptr;
    QString errors;
    mailboxesToFullEmails(addresses, &list, errors);
    return list;
}

void EmailHelper::mailboxesToFullEmails(InternetAddressList* list, QList<FullEmailAddress*>** target, QString& errors)
{
    const int length = list ? internet_address_list_length(list) : 0;
    if (length <= 0) {
        if (!errors.isEmpty())
            errors += QStringLiteral(", ");
        errors += bundleText("NoEmailInList");
        return;
    }
    if (!*target)
        *target = new QList<FullEmailAddress*>();
    for (int i = 0; i < length; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            const QString name = QString::fromUtf8(internet_address_get_name(address));
            const QString email =
                QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
            auto fullAddress = std::make_unique<FullEmailAddress>(QStringLiteral("%1 <%2>").arg(name, email));
            (*target)->append(fullAddress.get());
            fullAddress.release();
        } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
            // Groups are flattened into their members (RFC 5322 section 3.4).
            mailboxesToFullEmails(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), target, errors);
        }
    }
}

void EmailHelper::purgeRecipientsMap(RecipientsMap& map)
{
    if (map.isEmpty())
        return;
    const QList<EmailRecipient::Recipient> roles = map.keys();
    for (EmailRecipient::Recipient role : roles) {
        QList<FullEmailAddress*>* list = map.take(role);
        if (!list)
            continue;
        qDeleteAll(*list);
        delete list;
    }
}

QStringList EmailHelper::recipientsOnlyToList(const RecipientsMap& map)
{
    QStringList recipients;
    for (EmailRecipient::Recipient role : {EmailRecipient::to, EmailRecipient::cc, EmailRecipient::bcc}) {
        const QList<FullEmailAddress*>* list = map.value(role);
        if (!list)
            continue;
        for (const FullEmailAddress* address : *list)
            recipients.append(address->email());
    }
    recipients.removeDuplicates();
    return recipients;
}

void EmailHelper::deDuplicateEmailsList(const QList<FullEmailAddress*>* ref, QList<FullEmailAddress*>* list)
{
    if (!ref || !list)
        return;
    QSet<QString> known;
    for (const FullEmailAddress* address : *ref)
        known.insert(comparisonKey(address));
    list->removeIf([&known](const FullEmailAddress* address) { return known.contains(comparisonKey(address)); });
}

QList<FullEmailAddress*> EmailHelper::filtersIllegalEmails(QList<FullEmailAddress*> list)
{
    list.removeIf([](const FullEmailAddress* address) { return !address->isFullEmailValid(); });
    return list;
}

QByteArray EmailHelper::formatAddressList(const QList<FullEmailAddress*>& list)
{
    const GObjectPtr<InternetAddressList> addresses(internet_address_list_new());
    for (const FullEmailAddress* address : list) {
        const QByteArray name = address->displayName().toUtf8();
        const QByteArray email = address->email().toUtf8();
        const GObjectPtr<InternetAddress> mailbox(
            internet_address_mailbox_new(name.isEmpty() ? nullptr : name.constData(), email.constData()));
        internet_address_list_add(addresses.get(), mailbox.get());
    }
    const GCharPtr rendered(internet_address_list_to_string(addresses.get(), nullptr, TRUE));
    return rendered ? QByteArray(rendered.get()) : QByteArray();
}

QString EmailHelper::buildEmailsLinks(QList<FullEmailAddress*>& list, int width, int indent, bool html, QString style)
{
    const QString lineBreak = html ? QStringLiteral("<br/>") : QStringLiteral("\r\n");
    const qsizetype limit = width - indent;
    QString result;
    QString line;
    qsizetype count = 0;
    for (const FullEmailAddress* address : list) {
        // Names and addresses come from a stored message: shown as text,
        // they must not bring line ends into the body they are put in.
        const QString email = printable(address->email());
        QString item = QStringLiteral("<%1>").arg(email);
        if (address->hasDisplayName())
            item = printable(address->displayName()) + QLatin1Char(' ') + item;

        // The item that opens a new line is not counted: the indentation stands for it.
        if (count + item.size() >= limit) {
            result += line + lineBreak;
            line = QString(indent, QLatin1Char(' '));
            count = indent;
        } else {
            count += item.size();
        }

        if (html) {
            // An address may hold <, & or " in a quoted local part (RFC 5322
            // section 3.4.1): escaped, it cannot add markup to the badge.
            const QString escaped = email.toHtmlEscaped();
            item = style.isEmpty()
                ? QStringLiteral("<a href=\"mailto:%1\">%2</a>").arg(escaped, escaped)
                : QStringLiteral("<a href=\"mailto:%1\" style=\"%2\">%3</a>").arg(escaped, style, escaped);
        }
        if (!line.isEmpty())
            line += QStringLiteral(", ");
        line += item;
    }
    if (!line.trimmed().isEmpty())
        result += line;
    return result;
}

QString EmailHelper::printable(QString text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).category() == QChar::Other_Control)
            text[i] = QLatin1Char(' ');
    }
    return text;
}
