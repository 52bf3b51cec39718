#pragma once

// Internal to libtarnlink: neither installed nor exported.

#include "BodyWalk_p.h"
#include "GObjectPtr.h"

#include <QByteArray>
#include <QList>

#include <gmime/gmime.h>

// The bytes to transmit of a message parsed in place: the stored bytes, their
// line ends made CRLF, with the objects that the rewrite changed written by
// GMime in place of their stored form. The stored form of a changed leaf
// runs from just after the delimiter line that opens it to the delimiter line
// that ends it, the line end before that delimiter, which belongs to it,
// written anew; that of a changed header block, to the empty line that ends
// it. Within a header block, only the fields that changed are written anew. Every other byte goes out as it was stored,
// so that signed, encrypted and attached parts, which the rewrite never changes, go out byte for byte. Positions are
// found from those that the parser recorded (header fields, contents) and the delimiter lines around them, read as
// GMime's parser reads them.
class MessageSplice
{
public:
    // A stretch of the stored bytes.
    struct Range {
        qsizetype start = -1;
        qsizetype end = -1;
        // It runs to the end of the stored bytes, unclosed.
        bool toEnd = false;
        // Where what the parser reads of the part starts: its own header
        // fields at the top, which are written again with the message's.
        qsizetype readFrom = -1;

        bool isValid() const { return start >= 0 && end >= start; }
    };

    // stored: the bytes the message was parsed from, held meanwhile.
    explicit MessageSplice(const QByteArray& stored);

    // Where the body starts: just after the empty line that ends the top
    // header block, or the end when there is none.
    qsizetype bodyStart() const { return m_bodyStart; }

    // The stored form of a signed, encrypted or attached part (for an
    // attached message, what follows its part's own header block); invalid
    // when it has none.
    Range sealedRange(const BodyWalk::Place& place) const;

    // The stored form of a multipart's preamble or epilogue: for a preamble,
    // from the end of its header block to the line of its first delimiter;
    // for an epilogue, from the line after its close delimiter to where the
    // multipart ends (the line end before an enclosing delimiter included,
    // the close delimiter's own then standing for it). Invalid when those
    // bytes are not the text GMime read there.
    Range faceRange(const BodyWalk::Face& face) const;

    // Appends to out the body to transmit: the stored body with the edits
    // made (see the class) and the cut ranges left out, but those that touch
    // an edit or a sealed range. topWhole: the top-level part is a rewritten
    // leaf, whose content replaces the whole body. False, with why set, when
    // an edit cannot be placed without touching a byte that must go out as it
    // was stored, or when a sealed range does not go out byte for byte (line
    // ends aside).
    bool appendBody(GByteArray* out, GMimeObject* top, bool topWhole, const QList<BodyWalk::Edit>& edits,
                    const QList<Range>& sealed, const QList<Range>& cuts, QString& why) const;

private:
    struct Delimiter {
        // Counted from the innermost multipart; -1 for none.
        int level = -1;
        bool close = false;
    };

    qsizetype lineStart(qsizetype at) const;
    Delimiter delimiterAt(qsizetype lineBegin, qsizetype lineEnd, const QList<BodyWalk::Level>& path) const;
    qsizetype entityStart(const BodyWalk::Place& place) const;
    qsizetype headerBlockEnd(const BodyWalk::Place& place) const;
    qsizetype delimiterAfter(const BodyWalk::Place& place) const;
    qsizetype endOf(const QList<BodyWalk::Level>& path) const;
    // The first line from at that delimits a part of path: its start and
    // end (past its LF), and which delimiter it is; -1 as start when none.
    qsizetype nextDelimiter(qsizetype at, const QList<BodyWalk::Level>& path, Delimiter& found,
                            qsizetype& lineEnd) const;
    void appendWritten(GByteArray* out, GMimeObject* object, bool whole, bool contentOnly) const;
    // The header block of object stored from start to end (its empty line
    // included): each line as stored, but the fields whose value changed,
    // written anew, and the fields added, before the empty line. Lines that
    // are not fields, which GMime drops, go out as they came; the fields
    // that the rewrite removed do not.
    // False, with out as it may be half written, when a field of the block
    // does not start a stored line under its name: GMime then writes it.
    bool appendHeader(GByteArray* out, const BodyWalk::Place& place, qsizetype start, qsizetype end) const;

    const char* m_data;
    qsizetype m_size;
    qsizetype m_bodyStart;
    // What GMime writes of one object, before its line ends are made CRLF.
    mutable GByteArrayPtr m_scratch;
};
