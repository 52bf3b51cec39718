#pragma once

// Internal to libtarnlink: neither installed nor exported.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

// An address list read from its raw text, without a MIME parser: GMime drops
// an address it cannot read (a domain holding a byte that is not UTF-8, an
// address that is not one), so that a field written from its reading, or a
// badge shown from it, would lose that address. The raw reading says how
// many there were and what they were, as stored.
namespace RawAddresses {

// The mailboxes of an address-list value (RFC 5322 section 3.4), unfolded:
// the text of each, trimmed, in order, group members flattened and group
// names left out. Commas, colons and semicolons inside quoted strings,
// comments and angle brackets separate nothing.
QList<QByteArray> mailboxes(QByteArrayView value);

// The address of one mailbox's text: what lies between its angle brackets,
// else the whole text.
QByteArray address(QByteArrayView mailbox);
// The display name of one mailbox's text: what comes before its angle
// brackets, one pair of surrounding double quotes dropped; empty without.
QByteArray displayName(QByteArrayView mailbox);

// Whether every A-label ("xn--" label) of the domain of address decodes to
// a valid U-label that encodes back to the same A-label (IDNA 2008, RFC
// 5891 section 5.4). True without A-labels.
bool validALabels(QByteArrayView address);

// Bytes shown as text: valid UTF-8 as it is, any other byte as \xHH, so
// that nothing stored is dropped or guessed.
QString shown(QByteArrayView bytes);

} // namespace RawAddresses
