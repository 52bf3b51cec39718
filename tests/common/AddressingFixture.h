#pragma once

#include <EmailHelper.h>

#include <QMap>
#include <QStringList>

#include <memory>

// A list of addresses owned the way the library hands them over (a new list
// of new addresses): deletes the addresses and the list.
struct AddressListDeleter {
    void operator()(QList<FullEmailAddress*>* list) const
    {
        if (list)
            qDeleteAll(*list);
        delete list;
    }
};
using OwnedAddressList = std::unique_ptr<QList<FullEmailAddress*>, AddressListDeleter>;

// A recipients map that owns its lists and addresses, built from address
// texts by role and purged when the fixture goes.
class AddressingFixture
{
public:
    AddressingFixture() = default;
    explicit AddressingFixture(const QMap<EmailRecipient::Recipient, QStringList>& texts)
    {
        for (auto it = texts.cbegin(); it != texts.cend(); ++it)
            add(it.key(), it.value());
    }

    void add(EmailRecipient::Recipient role, const QStringList& texts)
    {
        QList<FullEmailAddress*>*& list = m_map[role];
        if (!list)
            list = new QList<FullEmailAddress*>();
        for (const QString& text : texts)
            list->append(new FullEmailAddress(text));
    }

    RecipientsMap& map() { return m_map; }
    QList<FullEmailAddress*>& list(EmailRecipient::Recipient role) { return *m_map.value(role); }

private:
    RecipientsMap m_map;
    RecipientsMapGuard m_release{m_map};
};
