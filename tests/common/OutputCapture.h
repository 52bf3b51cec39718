#pragma once

#include <QByteArray>
#include <QTemporaryFile>

#include <cstdio>

// Sends what the process writes on a C stream (stdout or stderr), whoever
// writes it, to a temporary file until finish() or destruction, which put the
// stream back. Keep the window short: the test framework writes on stdout too.
class OutputCapture
{
public:
    explicit OutputCapture(FILE* stream);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    bool isActive() const { return m_saved >= 0; }
    // Puts the stream back and returns everything written in between.
    QByteArray finish();

private:
    void restore();

    FILE* m_stream;
    QTemporaryFile m_file;
    int m_saved = -1;
};
