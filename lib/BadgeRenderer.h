#pragma once

#include "RecipientsMap.h"
#include "tarnlink_export.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <gmime/gmime.h>

// The badges that show how a stored message was first addressed, filled in
// from the templates "badge.txt" and "badge.html" of the resources, read once.
class TARNLINK_EXPORT BadgeRenderer
{
public:
    // The text and the HTML badge of one message.
    struct Badges {
        QString text;
        QString html;
    };

    // locale formats the message's date. Throws Exception when a template
    // cannot be read.
    explicit BadgeRenderer(const QLocale& locale);

    // The badges of the message's own sender, authors, reply-to, to and cc
    // addresses and its date.
    Badges render(GMimeMessage* message) const;

    // The badges of an addressing and a date.
    QString text(const RecipientsMap& addressing, const QDateTime& sentAt) const;
    QString html(const RecipientsMap& addressing, const QDateTime& sentAt) const;

private:
    QString fill(const QString& badge, const RecipientsMap& addressing, const QDateTime& sentAt, int indent, bool html,
                 const QString& style) const;

    QLocale m_locale;
    QString m_textTemplate;
    QString m_htmlTemplate;
};
