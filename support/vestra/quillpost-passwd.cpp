// Prints the enciphered form ("E" followed by the cipher text) of an SMTP
// password, for the "smtpPassword" key of the configuration file. The password
// is read from the terminal without echo, or as the first line of standard
// input when that is not a terminal.

#include "Exception.h"
#include "InternalKeys.h"

#include <QString>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

void usage(std::ostream& stream)
{
    stream << "Usage: quillpost-passwd\n"
              "Reads an SMTP password (without echo on a terminal, else the first line of\n"
              "standard input) and prints its enciphered form for \"smtpPassword\".\n"
              "The key file is $QUILLPOST_KEY_FILE, else ~/.config/quillpost/password.key;\n"
              "it is created when missing. The service must run with the same key file.\n";
}

std::string readLine()
{
    std::string line;
    std::getline(std::cin, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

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

std::string promptWithoutEcho(const char* prompt)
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

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0;
        usage(help ? std::cout : std::cerr);
        return help ? 0 : 1;
    }

    std::string password;
    if (::isatty(STDIN_FILENO)) {
        password = promptWithoutEcho("Password: ");
        if (promptWithoutEcho("Again: ") != password) {
            std::cerr << "quillpost-passwd: the two passwords differ\n";
            return 1;
        }
    } else {
        password = readLine();
    }
    if (password.empty()) {
        std::cerr << "quillpost-passwd: empty password\n";
        return 1;
    }

    try {
        QString enciphered;
        InternalKeys keys;
        keys.encrypt(QString::fromStdString(password), enciphered);
        std::cout << 'E' << enciphered.toStdString() << std::endl;
    } catch (Exception& e) {
        std::cerr << "quillpost-passwd: " << e.detail().toStdString() << std::endl;
        return 1;
    }
    return 0;
}
