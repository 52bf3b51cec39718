#pragma once

#include <EmailHelper.h>
#include <GObjectPtr.h>

#include <QByteArray>
#include <QList>
#include <QString>

// Fixture messages of tests/data/messages and checks on serialised bytes.
// Header-only: it needs libtarnlink and GMime, which only some tests link.
class MessageFixture
{
public:
    static QString path(const QString& name) { return QStringLiteral(TEST_DATA_DIR "/messages/") + name; }

    static GObjectPtr<GMimeMessage> load(const QString& name)
    {
        return GObjectPtr<GMimeMessage>(EmailHelper::parseMessage(path(name)));
    }

    static GObjectPtr<GMimeMessage> parse(const QByteArray& bytes)
    {
        return GObjectPtr<GMimeMessage>(EmailHelper::parseMessage(bytes));
    }

    // The header block of a serialised message, folded lines unfolded, one
    // field a line.
    static QList<QByteArray> headerFields(const QByteArray& message)
    {
        const qsizetype end = message.indexOf("\r\n\r\n");
        QList<QByteArray> fields;
        for (const QByteArray& line : message.left(end < 0 ? message.size() : end).split('\n')) {
            const QByteArray bare = line.endsWith('\r') ? line.chopped(1) : line;
            if (!fields.isEmpty() && (bare.startsWith(' ') || bare.startsWith('\t')))
                fields.last() += bare;
            else
                fields.append(bare);
        }
        return fields;
    }

    static QList<QByteArray> headerNames(const QByteArray& message)
    {
        QList<QByteArray> names;
        for (const QByteArray& field : headerFields(message))
            names.append(field.left(field.indexOf(':')));
        return names;
    }

    // The longest line without its CRLF.
    static qsizetype longestLine(const QByteArray& bytes)
    {
        qsizetype longest = 0;
        for (const QByteArray& line : bytes.split('\n'))
            longest = qMax(longest, line.endsWith('\r') ? line.size() - 1 : line.size());
        return longest;
    }

    // True when every LF is preceded by a CR and every CR followed by an LF.
    static bool hasOnlyCrlf(const QByteArray& bytes)
    {
        for (qsizetype i = 0; i < bytes.size(); ++i) {
            if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
                return false;
            if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n'))
                return false;
        }
        return true;
    }

    // The decoded text of a text part, as UTF-8.
    static QString text(GMimeObject* part)
    {
        const GCharPtr raw(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
        return QString::fromUtf8(raw.get());
    }
};
