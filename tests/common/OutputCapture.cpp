/*
 * Redirects a C stream's file descriptor to a temporary file. The constructor keeps a duplicate of
 * the original descriptor, restore() puts it back once, and finish() then reads the file from its
 * start.
 */
#include "OutputCapture.h"

#include <unistd.h>

OutputCapture::OutputCapture(FILE* stream)
    : m_stream(stream)
{
    if (!m_file.open())
        return;
    // Flushing first keeps text buffered before the capture out of the file.
    fflush(m_stream);
    const int fd = fileno(m_stream);
    m_saved = dup(fd);
    if (m_saved >= 0 && dup2(m_file.handle(), fd) < 0) {
        close(m_saved);
        m_saved = -1;
    }
}

OutputCapture::~OutputCapture()
{
    restore();
}

void OutputCapture::restore()
{
    if (m_saved < 0)
        return;
    fflush(m_stream);
    dup2(m_saved, fileno(m_stream));
    close(m_saved);
    m_saved = -1;
}

QByteArray OutputCapture::finish()
{
    restore();
    m_file.seek(0);
    return m_file.readAll();
}
