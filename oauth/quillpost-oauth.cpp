// Obtains the first OAuth refresh token of quillpost, with the device-code
// flow or the authorization-code flow over a loopback redirect, and prints it
// enciphered ("E" followed by the cipher text) for the configuration's
// "oauthRefreshToken" key. The instructions and errors go to standard error,
// so that standard output holds the enciphered token alone; neither the
// clear refresh token nor the client secret is ever printed.

#include "AuthorizationRefused.h"
#include "AuthorizeOptions.h"
#include "DeviceCodeFlow.h"
#include "LoopbackCodeFlow.h"
#include "TokenExchange.h"

#include <ConsoleStream.h>
#include <Exception.h>
#include <InternalKeys.h>
#include <OAuthFailure.h>
#include <SecretPrompt.h>

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

enum ExitCode {
    Printed = 0,
    UsageError = 1,    // the command line, the client secret or the key file
    NotAuthorized = 2, // refused by the user, or the time ran out
    Failed = 3,        // an endpoint failed, or the listener could not listen
};

int fail(ConsoleStream& console, int code, const QString& message)
{
    console << "quillpost-oauth: " << message << Qt::endl;
    return code;
}

// The client secret from the terminal, standard input or a file; an empty
// text when none is asked for. False when one is asked for and none comes.
bool readClientSecret(const AuthorizeOptions& options, QString& secret, QString& error)
{
    if (options.askClientSecret()) {
        secret = QString::fromStdString(SecretPrompt::read("Client secret: "));
    } else if (!options.clientSecretFile().isEmpty()) {
        QFile file(options.clientSecretFile());
        if (!file.open(QIODevice::ReadOnly)) {
            error = QStringLiteral("cannot read the client secret file [%1]: %2")
                        .arg(options.clientSecretFile(), file.errorString());
            return false;
        }
        secret = QString::fromUtf8(file.readLine()).trimmed();
    } else {
        return true;
    }
    if (secret.isEmpty()) {
        error = QStringLiteral("empty client secret");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ConsoleStream console(stderr);

    AuthorizeOptions options;
    if (!options.parse(QCoreApplication::arguments()))
        return fail(console, UsageError, options.error() + QStringLiteral(" (quillpost-oauth --help tells more)"));
    if (options.helpRequested()) {
        ConsoleStream(stdout) << options.helpText();
        return Printed;
    }

    QString clientSecret;
    QString error;
    if (!readClientSecret(options, clientSecret, error))
        return fail(console, UsageError, error);

    // The key file is checked (and made when missing) before the user spends
    // any effort on the authorization.
    InternalKeys keys;
    try {
        QString probe;
        keys.encrypt(QStringLiteral("probe"), probe);
    } catch (const Exception& e) {
        return fail(console, UsageError, e.detail());
    }

    QString refreshToken;
    try {
        OAuthEndpoint tokenEndpoint(options.tokenUrl(), OAuthEndpoint::Token);
        tokenEndpoint.setCACertFile(options.caFile());
        const TokenExchange tokens(tokenEndpoint, options.clientId(), clientSecret);
        if (options.flow() == AuthorizeOptions::Device) {
            OAuthEndpoint deviceEndpoint(options.deviceUrl(), OAuthEndpoint::DeviceAuthorization);
            deviceEndpoint.setCACertFile(options.caFile());
            refreshToken =
                DeviceCodeFlow(deviceEndpoint, tokens, options.scope(), options.timeoutSeconds()).run(console);
        } else {
            refreshToken =
                LoopbackCodeFlow(options.authorizeUrl(), tokens, options.scope(), options.authorizeParameters(),
                                 options.redirectUri(), options.timeoutSeconds())
                    .run(console);
        }
    } catch (const OAuthFailure& failure) {
        return fail(console, Failed, failure.reason());
    } catch (const AuthorizationRefused& refused) {
        return fail(console, NotAuthorized, refused.detail());
    } catch (const Exception& e) {
        return fail(console, Failed, e.detail());
    }

    try {
        QString enciphered;
        keys.encrypt(refreshToken, enciphered);
        console << "Authorized. The value of \"oauthRefreshToken\", enciphered with the key file "
                << InternalKeys::keyFilePath() << ":" << Qt::endl;
        ConsoleStream(stdout) << 'E' << enciphered << Qt::endl;
    } catch (const Exception& e) {
        return fail(console, UsageError, e.detail());
    }
    return Printed;
}
