#include "EmailHelper.h"

#include "GObjectPtr.h"
#include "Idna_p.h"
#include "TarnlinkUtil_p.h"

#include <QSet>

#include <memory>
#include <vector>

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

[[noreturn]] void failAddress(const QString& address, const QString& reason)
{
    throw Exception(bundleText("AddressUnusable").arg(address, reason));
}

// One entry of an address list as written: its text, and whether a colon
// outside quotes, comments and angle brackets makes it the start of a group
// (RFC 5322 section 3.4).
struct ListEntry {
    QString text;
    bool group = false;
};

// The entries of an address list, cut at the commas that separate them (and
// at semicolons, which some mail programs write instead), not those of a
// quoted string, a comment or between angle brackets (RFC 5322 sections
// 3.2.2, 3.2.4 and 3.4). Each is read alone: GMime, given a whole list,
// leaves out an entry it cannot read without a word.
QList<ListEntry> listEntries(const QString& text)
{
    QList<ListEntry> entries;
    ListEntry entry;
    bool quoted = false;
    int comment = 0;
    bool angle = false;
    const auto close = [&entries, &entry] {
        entry.text = entry.text.trimmed();
        if (!entry.text.isEmpty())
            entries.append(entry);
        entry = ListEntry();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        const bool top = !quoted && comment == 0 && !angle;
        if ((quoted || comment > 0) && c == QLatin1Char('\\') && i + 1 < text.size()) {
            entry.text += c;
            entry.text += text.at(++i);
            continue;
        }
        if (c == QLatin1Char('"') && comment == 0 && !angle)
            quoted = !quoted;
        else if (c == QLatin1Char('(') && !quoted)
            ++comment;
        else if (c == QLatin1Char(')') && !quoted && comment > 0)
            --comment;
        else if (c == QLatin1Char('<') && top)
            angle = true;
        else if (c == QLatin1Char('>') && !quoted && comment == 0)
            angle = false;
        else if (c == QLatin1Char(':') && top)
            entry.group = true;
        else if ((c == QLatin1Char(',') || c == QLatin1Char(';')) && top) {
            close();
            continue;
        }
        entry.text += c;
    }
    close();
    return entries;
}

GObjectPtr<InternetAddressList> parsedList(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    return GObjectPtr<InternetAddressList>(internet_address_list_parse(nullptr, bytes.constData()));
}

// The mailbox as the configuration keeps it: its domain in ASCII form,
// anything that cannot go into an envelope refused.
std::unique_ptr<FullEmailAddress> usableMailbox(InternetAddressMailbox* mailbox)
{
    const QString name = QString::fromUtf8(internet_address_get_name(INTERNET_ADDRESS(mailbox)));
    const QString addr = QString::fromUtf8(internet_address_mailbox_get_addr(mailbox));
    const QString shown = name.isEmpty() ? addr : QStringLiteral("%1 <%2>").arg(name, addr);
    // A quoted local part may hold "@", blanks and the like, which
    // EmailAddress cannot split nor a server be trusted with.
    if (addr.startsWith(QLatin1Char('"')))
        failAddress(shown, bundleText("AddressQuotedLocalPart"));
    // The forms of the reports would show such a name in other words.
    if (name.contains(QLatin1Char('"')) || name.contains(QLatin1Char('\\')))
        failAddress(shown, bundleText("AddressQuoteInName"));
    const qsizetype at = addr.lastIndexOf(QLatin1Char('@'));
    if (at <= 0)
        failAddress(shown, bundleText("AddressNotMailbox"));
    QString problem;
    const QString domain = Idna::toAscii(addr.mid(at + 1), &problem);
    if (domain.isEmpty())
        failAddress(shown, bundleText("AddressBadDomain").arg(problem));
    auto address = std::make_unique<FullEmailAddress>(QStringLiteral("<%1@%2>").arg(addr.left(at), domain));
    address->setDisplayName(name);
    if (!address->isFullEmailValid())
        failAddress(shown, bundleText("AddressNotMailbox"));
    return address;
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

QList<FullEmailAddress*>* EmailHelper::parseAddressList(const QString& text)
{
    std::vector<std::unique_ptr<FullEmailAddress>> kept;
    for (const ListEntry& entry : listEntries(text)) {
        // A group's members are recipients of the message, which its name
        // does not show: a configuration lists the addresses themselves.
        if (entry.group)
            failAddress(entry.text, bundleText("AddressIsGroup"));
        // Exactly one mailbox: GMime reads "a@example.org junk" as two and
        // "Jane Doe jane@example.org" as none.
        GObjectPtr<InternetAddressList> parsed = parsedList(entry.text);
        // The form these lists have long taken: a display name, a blank and
        // a bare address ("Jane Doe jane@example.org"), which RFC 5322 has
        // no word for.
        const qsizetype blank = entry.text.lastIndexOf(QLatin1Char(' '));
        if (!parsed && blank > 0 && entry.text.indexOf(QLatin1Char('<')) < 0
            && entry.text.indexOf(QLatin1Char('@'), blank) > blank)
            parsed = parsedList(entry.text.left(blank) + QStringLiteral(" <") + entry.text.mid(blank + 1)
                                + QLatin1Char('>'));
        InternetAddress* address = parsed && internet_address_list_length(parsed.get()) == 1
            ? internet_address_list_get_address(parsed.get(), 0)
            : nullptr;
        if (!address || !INTERNET_ADDRESS_IS_MAILBOX(address))
            failAddress(entry.text, bundleText("AddressNotMailbox"));
        kept.push_back(usableMailbox(INTERNET_ADDRESS_MAILBOX(address)));
    }
    auto list = std::make_unique<QList<FullEmailAddress*>>();
    list->reserve(qsizetype(kept.size()));
    for (auto& address : kept)
        list->append(address.release());
    return list.release();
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
