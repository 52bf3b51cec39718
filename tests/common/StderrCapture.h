#pragma once

#include <QByteArray>
#include <QTemporaryFile>

// Sends everything the process writes on file descriptor 2 into a temporary
// file, from construction until finish() or destruction, so that a test can
// read what a function printed on standard error.
class StderrCapture
{
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Puts standard error back and returns what was written meanwhile.
    QByteArray finish();

private:
    QTemporaryFile m_file;
    int m_savedDescriptor = -1;
};
