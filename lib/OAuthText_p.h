#pragma once

// Internal to libtarnlink: the shape of texts that other programs wrote and
// that an error line quotes.

#include <QString>

namespace OAuthText {

// Longest quote of another program's text in a message.
constexpr int QuoteLength = 400;

// The text on one line: blanks and line ends collapsed, other control
// characters (a terminal's escape sequences) as "?", cut at QuoteLength
// characters with "..." after the cut.
inline QString oneLine(const QString& text)
{
    QString line = text.simplified();
    for (QChar& character : line) {
        if (!character.isPrint())
            character = QLatin1Char('?');
    }
    if (line.size() > QuoteLength)
        line = line.left(QuoteLength) + QStringLiteral("...");
    return line;
}

} // namespace OAuthText
