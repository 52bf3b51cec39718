// Prints the enciphered form ("E" followed by the cipher text) of an SMTP
// password, for the "smtpPassword" key of the configuration file, or of an
// OAuth client secret or refresh token. The password is read from the
// terminal without echo, or as the first line of standard input when that is
// not a terminal.

#include "Exception.h"
#include "InternalKeys.h"
#include "SecretPrompt.h"

#include <QString>

#include <cstring>
#include <iostream>
#include <string>

namespace {

void usage(std::ostream& stream)
{
    stream << "Usage: quillpost-passwd\n"
              "Reads an SMTP password (without echo on a terminal, else the first line of\n"
              "standard input) and prints its enciphered form for \"smtpPassword\"\n"
              "(or \"oauthClientSecret\", \"oauthRefreshToken\").\n"
              "The key file is $QUILLPOST_KEY_FILE, else ~/.config/quillpost/password.key;\n"
              "it is created when missing, and refused when others can read or write it,\n"
              "another user owns it, or it is a symbolic link. The service must run with\n"
              "the same key file.\n";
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
    if (SecretPrompt::isTerminal()) {
        password = SecretPrompt::withoutEcho("Password: ");
        if (SecretPrompt::withoutEcho("Again: ") != password) {
            std::cerr << "quillpost-passwd: the two passwords differ\n";
            return 1;
        }
    } else {
        password = SecretPrompt::readLine();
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
