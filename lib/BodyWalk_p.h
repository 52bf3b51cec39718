#pragma once

// Internal to libtarnlink: neither installed nor exported.

#include "MessageNotice.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <gmime/gmime.h>

// One walk of a message's MIME tree that puts the badges in front of its
// text bodies, re-encodes the parts whose raw bytes would not survive the
// wire, and folds long header lines, outside signed or encrypted parts and
// attached messages, which it leaves as they are (sealed). Walking the
// message of stored bytes, it also makes their 8-bit content 7-bit: parts in
// quoted-printable or base64, header text in encoded words (see
// HeaderFields::encodeEightBit), and it marks the preambles and epilogues
// that hold 8-bit bytes to be left out. It records what it changed, where
// each changed or sealed object lay in the stored bytes, and what it has to
// say.
class BodyWalk
{
public:
    // A multipart above an object, and the object's place in it.
    struct Level {
        GMimeMultipart* multipart;
        int index;
        // "--" and the multipart's boundary.
        QByteArray delimiter;
    };

    // An object of the tree as it lay in the stored bytes, read before any
    // change.
    struct Place {
        GMimeObject* object = nullptr;
        // From the top multipart down; empty for the top-level object.
        QList<Level> path;
        // The offset of its first header field, else of its content; -1 when
        // it has neither.
        qint64 anchor = -1;
        // The offset just past its last header field's line start; -1 without fields.
        qint64 lastField = -1;
        // The offset of each of its header fields as parsed.
        QList<qint64> fields;
        // Its content (a leaf's); -1 when it has none.
        qint64 contentStart = -1;
        qint64 contentEnd = -1;
    };

    struct Edit {
        Place place;
        // Its content was rewritten too, not only its header fields.
        bool whole = false;
    };

    // A multipart whose preamble or epilogue holds 8-bit bytes: text that no
    // MIME reader shows, which no transfer encoding may wrap (RFC 2046
    // section 5.1.1), left out.
    struct Face {
        Place place;
        bool preamble = false;
    };

    // text and html are read when the walk runs. With stored, the bytes the
    // message was parsed from, the header fields
    // of every object outside sealed parts are also repaired as
    // HeaderFields::repair does (the message's own fields are not), and
    // 8-bit content is made 7-bit.
    BodyWalk(const QString& text, const QString& html, const QByteArray* stored = nullptr);

    void run(GMimeObject* top);
    // What the message's own header owes to the walk: without the
    // signatures of the bodies it changed (or of its own fields, when
    // headerChanged), with MIME-Version once it changed a part.
    void finish(GMimeMessage* message, bool headerChanged = false) const;

    // Where object lay in the bytes it was parsed from, below path.
    static Place placeOf(GMimeObject* object, const QList<Level>& path);

    // The text of a text part, its transfer encoding and charset undone (see
    // EmailHelper::readText).
    static bool readText(GMimeTextPart* part, QString& text);

    // The text parts that received a badge.
    int count() const { return m_count; }
    // Whether any part changed, rewritten or re-encoded.
    bool changed() const { return m_changed; }
    const QList<Edit>& edits() const { return m_edits; }
    const QList<Place>& sealed() const { return m_sealed; }
    const QList<Face>& faces() const { return m_faces; }
    // Whether the stored bytes hold a NUL; an octet over 127.
    bool storedHasNul() const { return m_storedHasNul; }
    bool storedHasEightBit() const { return m_storedHasEightBit; }
    const QList<MessageNotice>& notices() const { return m_notices; }
    // Why the message cannot go out (the text of the first reason met, a
    // field the wire cannot carry, a boundary no delimiter line spells as
    // read); empty when nothing keeps it.
    const QString& refusal() const { return m_refusal; }

private:
    void walk(GMimeObject* object);
    // True when the text part got its badge.
    bool prependTextPart(GMimeTextPart* part);
    // True when the part was re-encoded.
    bool keepContentIntact(GMimePart* part);
    bool storeQuotedPrintable(GMimePart* part, QByteArrayView decoded);
    void markEightBitFaces(GMimeMultipart* multipart, const Place& place);
    bool storeText(GMimeTextPart* part, GByteArray* text);
    bool readShortOfItsLastLine(const Place& place) const;
    void notice(MessageNotice::Severity severity, const QString& text);
    void refuse(const QString& text);
    void checkFields(GMimeObject* object, const Place& place);
    void checkEightBitLeft(GMimeObject* object);

    const QString& m_text;
    const QString& m_html;
    // The badges in UTF-8, for the parts read without a conversion; taken
    // when the walk runs, the badges being rendered meanwhile.
    QByteArray m_textUtf8;
    QByteArray m_htmlUtf8;
    const QByteArray* m_stored;
    bool m_storedHasNul = false;
    bool m_storedHasEightBit = false;
    QList<Level> m_path;
    int m_count = 0;
    bool m_changed = false;
    QList<Edit> m_edits;
    QList<Place> m_sealed;
    QList<Face> m_faces;
    QList<MessageNotice> m_notices;
    QString m_refusal;
};
