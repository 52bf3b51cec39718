#pragma once

#include "tarnlink_export.h"

#include <QMetaType>
#include <QObject>
#include <QString>

// A bare mailbox address: a local part, "@" and a domain. Any text is held;
// whether it is a well-formed address is asked separately (isEmailValid).
class TARNLINK_EXPORT EmailAddress : public QObject
{
    Q_OBJECT

public:
    explicit EmailAddress(QObject* parent = nullptr);
    explicit EmailAddress(const QString& text, QObject* parent = nullptr);
    // Takes the source's Qt parent, like the source was built beside it.
    EmailAddress(const EmailAddress& other);
    ~EmailAddress() override;

    // Splits the text at its first "@", after dropping one leading "<" and one
    // trailing ">". A text without "@" becomes the local part and leaves the
    // domain as it was; an empty text changes nothing. No blank is removed.
    void init(const QString& text);

    QString user() const { return m_user; }
    QString mailbox() const { return m_user; }
    QString domain() const { return m_domain; }

    // local part, "@", domain; between "<" and ">" with angleBrackets.
    QString toString(bool angleBrackets) const;
    QString email() const { return toString(false); }

    bool isEmailValid() const;
    static bool isEmailValid(const QString& text);

    // Replaces the address with a valid one and returns the previous email();
    // throws Exception (MalFormedEmail) and changes nothing otherwise.
    QString setEmail(const QString& text);

protected:
    QString m_user;
    QString m_domain;
};

Q_DECLARE_METATYPE(EmailAddress)
