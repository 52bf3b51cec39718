#pragma once

// Internal to libtarnlink: the name a session gives in EHLO (RFC 5321
// section 4.1.1.1), checked, or found when none is configured.

#include <QHostAddress>
#include <QList>
#include <QString>

namespace EhloName {

// A domain name of two labels or more, or an address literal ("[192.0.2.7]",
// "[IPv6:2001:db8::7]", RFC 5321 section 4.1.3).
bool isValid(const QString& name);

// This host's fully qualified name, as its resolver gives it ("hostname -f"),
// when that is a valid name other than "localhost..."; else an empty text.
QString hostName();

// The address literal of the local end of a connection to the first of
// servers (at port) that this host can reach (RFC 5321 section 4.1.4); an
// empty text when there is none.
QString localEndLiteral(const QList<QHostAddress>& servers, quint16 port);

} // namespace EhloName
