/*
 * Converts domains to the ASCII form they take on the wire, using libidn2. toAscii returns an
 * all-ASCII domain unchanged and passes any other to idn2 as UTF-8. asciiDomainAddress applies
 * toAscii to the text after the address's last "@".
 */
#include "Idna_p.h"

#include <idn2.h>

#include <algorithm>
#include <memory>

namespace {

struct IdnFree {
    void operator()(char* text) const { idn2_free(text); }
};

bool isAscii(const QString& text)
{
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

} // namespace

QString Idna::toAscii(const QString& domain, QString* problem)
{
    if (isAscii(domain))
        return domain;
    char* output = nullptr;
    const QByteArray input = domain.toUtf8();
    // Non-transitional: "ß" and the joiners stay what IDNA 2008 makes of
    // them, as the registries that hold such names do.
    const int status = idn2_to_ascii_8z(input.constData(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // Owns whatever idn2 allocated, so it is freed on the error path too.
    const std::unique_ptr<char, IdnFree> owned(output);
    if (status != IDN2_OK || !output) {
        if (problem)
            *problem = QString::fromUtf8(idn2_strerror(status));
        return QString();
    }
    return QString::fromLatin1(output);
}

QString Idna::asciiDomainAddress(const QString& address)
{
    const qsizetype at = address.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return address;
    const QString ascii = toAscii(address.mid(at + 1));
    return ascii.isEmpty() ? address : address.left(at + 1) + ascii;
}
