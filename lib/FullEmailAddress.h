#pragma once

#include "EmailAddress.h"
#include "tarnlink_export.h"

#include <memory>

class FullEmailAddressPrivate;

// How toString writes a non-empty display name.
enum rfc2047Encoding {
    rfc2047None = 0,      // unchanged, between double quotes
    rfc2047Standard = 1,  // RFC 2047 encoded ("B" words)
    rfc2047Alternate = 2, // RFC 2047 encoded ("Q" words)
};

// An address with an optional display name: the form in which every address
// of the system is held.
class TARNLINK_EXPORT FullEmailAddress : public EmailAddress
{
public:
    explicit FullEmailAddress(QObject* parent = nullptr);
    explicit FullEmailAddress(const QString& text, QObject* parent = nullptr);
    // Takes the source's Qt parent.
    FullEmailAddress(const FullEmailAddress& other);
    // Copies the address and display name; the Qt parent of this object stays.
    FullEmailAddress& operator=(FullEmailAddress other);
    ~FullEmailAddress() override;

    // Everything before the last blank is the display name (one surrounding
    // pair of double quotes dropped), the rest, trimmed, the address. Without
    // a blank, the trimmed text is the address and the display name stays.
    void init(const QString& text);

    QString displayName() const;
    void setDisplayName(const QString& name);
    bool hasDisplayName() const;

    bool isDisplayNameValid() const;
    static bool isDisplayNameValid(const QString& name);

    // "\"name\" <address>", "name <address>" with the name RFC 2047 encoded,
    // or "<address>" without a display name.
    QString toString(rfc2047Encoding encoding) const;
    using EmailAddress::toString;

    bool isFullEmailValid() const;
    static bool isFullEmailValid(const QString& text);

    // toString(rfc2047None) of a valid address; throws Exception otherwise.
    QString fullEmail() const;

    // Replaces the address with a valid bare address (the display name stays)
    // and returns the previous toString(rfc2047None); throws Exception
    // (MalFormedEmail) and changes nothing otherwise.
    QString setFullEmail(const QString& text);

private:
    std::unique_ptr<FullEmailAddressPrivate> d;
};

Q_DECLARE_METATYPE(FullEmailAddress)
