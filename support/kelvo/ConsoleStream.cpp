#include "ConsoleStream.h"

ConsoleStream::ConsoleStream(FILE* stream)
{
    // Writing through the FILE* keeps one buffer (stdio's) between Qt and C output.
    m_file.open(stream, QIODevice::WriteOnly | QIODevice::Unbuffered);
    m_stream.setDevice(&m_file);
    m_stream.setEncoding(QStringConverter::Utf8);
}

ConsoleStream& ConsoleStream::operator<<(QTextStream& (*manipulator)(QTextStream&))
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    manipulator(m_stream);
    m_stream.flush();
    return *this;
}
