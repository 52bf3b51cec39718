#include "SecretPrompt.h"

#include <csignal>
#include <cstddef>
#include <iostream>
#include <iterator>
#include <termios.h>
#include <unistd.h>

namespace {

// The terminal's settings while its echo is off, for the signal handler.
termios savedTerminal{};
volatile sig_atomic_t echoIsOff = 0;

void restoreEcho()
{
    if (echoIsOff) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
        echoIsOff = 0;
    }
}

// A signal at the prompt (Ctrl-C, Ctrl-\, a hang-up, kill) gives the echo back,
// then ends the program as the signal would have: the handler is reset on
// entry (SA_RESETHAND) and the signal raised again is delivered on return.
extern "C" void onSignalAtPrompt(int signalNumber)
{
    restoreEcho(); // tcsetattr is async-signal-safe
    static const char lineEnd = '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, &lineEnd, 1);
    ::raise(signalNumber);
}

// Echo off for its lifetime, given back on every way out: the end of the
// scope or one of the signals that end a program from its terminal.
class EchoOff
{
public:
    EchoOff()
    {
        if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0)
            return;
        struct sigaction action {
        };
        action.sa_handler = onSignalAtPrompt;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(Signals); ++i)
            ::sigaction(Signals[i], &action, &m_previous[i]);
        termios quiet = savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        echoIsOff = 1;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
            echoIsOff = 0;
        m_active = true;
    }

    ~EchoOff()
    {
        if (!m_active)
            return;
        restoreEcho();
        for (std::size_t i = 0; i < std::size(Signals); ++i)
            ::sigaction(Signals[i], &m_previous[i], nullptr);
    }

    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    static constexpr int Signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    struct sigaction m_previous[std::size(Signals)]{};
    bool m_active = false;
};

} // namespace

bool SecretPrompt::isTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

std::string SecretPrompt::withoutEcho(const char* prompt)
{
    std::cerr << prompt << std::flush;
    std::string line;
    {
        const EchoOff echoOff;
        line = readLine();
    }
    std::cerr << '\n';
    return line;
}

std::string SecretPrompt::readLine()
{
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string SecretPrompt::read(const char* prompt)
{
    return isTerminal() ? withoutEcho(prompt) : readLine();
}
