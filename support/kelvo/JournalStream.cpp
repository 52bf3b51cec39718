/*
 * Decides whether a descriptor is the journal stream that systemd named in JOURNAL_STREAM and, if
 * so, prefixes each output line with its priority; parseDecimal reads the device and inode numbers
 * strictly.
 */
#include "JournalStream.h"

#include <QtGlobal>

#include <sys/stat.h>

namespace {

// Digits only: no sign, no blank, no base prefix, and no overflow.
bool parseDecimal(const QByteArray& text, quint64& value)
{
    if (text.isEmpty())
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        const quint64 digit = quint64(c - '0');
        // Rejects a digit that would overflow: value 1844674407370955161 takes a final 5 to reach
        // 2^64 − 1 but not a 6.
        if (value > (~quint64(0) - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

} // namespace

bool JournalStream::names(const QByteArray& journalStream, int fd)
{
    // The first colon splits the value; "1:2:3" fails since "2:3" is not all digits.
    const qsizetype colon = journalStream.indexOf(':');
    quint64 device = 0;
    quint64 inode = 0;
    if (colon < 0 || !parseDecimal(journalStream.left(colon), device)
        || !parseDecimal(journalStream.mid(colon + 1), inode))
        return false;
    struct stat status = {};
    if (::fstat(fd, &status) != 0)
        return false;
    return quint64(status.st_dev) == device && quint64(status.st_ino) == inode;
}

bool JournalStream::isJournal(int fd)
{
    const QByteArray value = qgetenv("JOURNAL_STREAM");
    return !value.isEmpty() && names(value, fd);
}

QByteArray JournalStream::withPriority(const QByteArray& text, Priority priority, bool onJournal)
{
    if (!onJournal || text.isEmpty())
        return text;
    const char prefix[] = {'<', char('0' + int(priority)), '>'};
    QByteArray result;
    // Room for a three-byte prefix per newline plus one for an open last line.
    result.reserve(text.size() + 3 * (text.count('\n') + 1));
    qsizetype start = 0;
    while (start < text.size()) {
        const qsizetype end = text.indexOf('\n', start);
        const qsizetype next = end < 0 ? text.size() : end + 1;
        result.append(prefix, 3);
        result.append(text.constData() + start, next - start);
        start = next;
    }
    return result;
}
