#pragma once

#include "kelvo_export.h"

#include <QFile>
#include <QTextStream>

#include <cstdio>
#include <mutex>

// A UTF-8 text stream on a C standard stream that flushes after every
// insertion. The program also writes through C stdio (the protocol trace), so
// nothing may linger in a Qt buffer while C output goes ahead of it. An
// insertion is whole, whichever threads insert at once.
class KELVO_EXPORT ConsoleStream
{
public:
    explicit ConsoleStream(FILE* stream);
    ConsoleStream(const ConsoleStream&) = delete;
    ConsoleStream& operator=(const ConsoleStream&) = delete;

    template <typename T>
    ConsoleStream& operator<<(const T& value)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stream << value;
        m_stream.flush();
        return *this;
    }

    // Manipulators such as Qt::endl.
    ConsoleStream& operator<<(QTextStream& (*manipulator)(QTextStream&));

    // Not locked: for a single thread's use.
    QTextStream& stream() { return m_stream; }

private:
    std::mutex m_mutex;
    QFile m_file;
    QTextStream m_stream;
};
