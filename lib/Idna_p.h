#pragma once

// Internal to libtarnlink: neither installed nor exported.

#include <QString>

namespace Idna {

// The domain as it goes on the wire: an ASCII domain as it is, any other
// as its A-labels (IDNA 2008, RFC 5891, with the mapping of UTS #46 that
// folds letter case and widths). Empty, with the reason in problem, when a
// label is not a valid IDNA 2008 label.
QString toAscii(const QString& domain, QString* problem = nullptr);

// The address with its domain (after the last "@") as toAscii gives it;
// the address as it is when its domain has no A-label form.
QString asciiDomainAddress(const QString& address);

} // namespace Idna
