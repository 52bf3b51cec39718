/*
 * Redirects descriptor 2 into a temporary file with dup and dup2 until finish, which the
 * destructor also calls; a second finish returns nothing.
 */
#include "StderrCapture.h"

#include <cstdio>
#include <unistd.h>

StderrCapture::StderrCapture()
{
    if (!m_file.open())
        return;
    // Output buffered before capture still goes to the real standard error.
    std::fflush(stderr);
    m_savedDescriptor = ::dup(STDERR_FILENO);
    if (m_savedDescriptor >= 0 && ::dup2(m_file.handle(), STDERR_FILENO) < 0) {
        ::close(m_savedDescriptor);
        m_savedDescriptor = -1;
    }
}

StderrCapture::~StderrCapture()
{
    finish();
}

QByteArray StderrCapture::finish()
{
    if (m_savedDescriptor < 0)
        return {};
    std::fflush(stderr);
    ::dup2(m_savedDescriptor, STDERR_FILENO);
    ::close(m_savedDescriptor);
    m_savedDescriptor = -1;
    m_file.seek(0);
    return m_file.readAll();
}
