/*
 * Reads the command line of the OAuth authorization tool into the members of AuthorizeOptions and
 * checks it before any request is made. parse builds a QCommandLineParser with every option and
 * the one positional flow, then fills the members in order and checks each as it comes. The first
 * problem stops it through fail, which stores the message and makes parse return false. A true
 * return means either a help request, with the help text kept, or a complete and consistent set of
 * options.
 */
#include "AuthorizeOptions.h"

#include <OAuthEndpoint.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>

namespace {

// The longest wait for the user that an option may ask: a day.
constexpr int LongestTimeout = 86400;

} // namespace

// Every refusal in parse is a single "return fail(...)": the message stays for the caller and
// parse returns false.
bool AuthorizeOptions::fail(const QString& error)
{
    m_error = error;
    return false;
}

bool AuthorizeOptions::parse(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Obtains the first OAuth refresh token of quillpost with the device-code flow (RFC 8628)\n"
                       "or the authorization-code flow over a loopback redirect (RFC 8252, PKCE), and prints\n"
                       "it enciphered for the configuration's \"oauthRefreshToken\". The key file is\n"
                       "$QUILLPOST_KEY_FILE, else ~/.config/quillpost/password.key."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Print this help."));
    const QCommandLineOption tokenUrl(QStringLiteral("token-url"), QStringLiteral("The token endpoint."),
                                      QStringLiteral("url"));
    const QCommandLineOption deviceUrl(QStringLiteral("device-url"),
                                       QStringLiteral("The device authorization endpoint (device flow)."),
                                       QStringLiteral("url"));
    const QCommandLineOption authorizeUrl(QStringLiteral("authorize-url"),
                                          QStringLiteral("The authorization endpoint (loopback flow)."),
                                          QStringLiteral("url"));
    const QCommandLineOption authorizeParameter(
        QStringLiteral("authorize-parameter"),
        QStringLiteral("A parameter added to the authorization URL (loopback flow), for example "
                       "access_type=offline; may be repeated."),
        QStringLiteral("name=value"));
    const QCommandLineOption clientId(QStringLiteral("client-id"), QStringLiteral("The client (application) id."),
                                      QStringLiteral("id"));
    const QCommandLineOption scope(QStringLiteral("scope"), QStringLiteral("The scopes asked for, blank-separated."),
                                   QStringLiteral("scopes"));
    const QCommandLineOption clientSecret(
        QStringLiteral("client-secret"),
        QStringLiteral("Read the client secret: without echo on a terminal, else the first line of standard input."));
    const QCommandLineOption clientSecretFile(QStringLiteral("client-secret-file"),
                                              QStringLiteral("Read the client secret from the file's first line."),
                                              QStringLiteral("file"));
    const QCommandLineOption caFile(QStringLiteral("ca-file"),
                                    QStringLiteral("CA certificates for the endpoints (default: the system's)."),
                                    QStringLiteral("file"));
    const QCommandLineOption redirectUri(
        QStringLiteral("redirect-uri"),
        QStringLiteral("The loopback redirect URI (loopback flow): http://127.0.0.1 (the default) or "
                       "http://localhost, with a port to listen on (default: any free one) and a path."),
        QStringLiteral("uri"));
    const QCommandLineOption timeout(QStringLiteral("timeout"),
                                     QStringLiteral("Seconds to wait for the authorization (loopback flow: default "
                                                    "300; device flow: at most until the code expires)."),
                                     QStringLiteral("seconds"));
    parser.addOptions({help, tokenUrl, deviceUrl, authorizeUrl, authorizeParameter, clientId, scope, clientSecret,
                       clientSecretFile, caFile, redirectUri, timeout});
    parser.addPositionalArgument(QStringLiteral("flow"), QStringLiteral("device or loopback."),
                                 QStringLiteral("device|loopback"));

    // The parser itself refuses unknown options and options that lack their value, and its
    // errorText names the problem.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    // Help is checked before the flow and the required options, so "--help" alone succeeds. The
    // other members are then left as they were.
    if (parser.isSet(help)) {
        m_help = true;
        m_helpText = parser.helpText();
        return true;
    }

    const QStringList positional = parser.positionalArguments();
    // Exactly one positional argument: none, or a second word, is refused.
    if (positional.size() != 1)
        return fail(QStringLiteral("give one flow: device or loopback"));
    // The match is exact and case-sensitive, so "Device" is an unknown flow.
    if (positional.first() == QLatin1String("device"))
        m_flow = Device;
    else if (positional.first() == QLatin1String("loopback"))
        m_flow = Loopback;
    else
        return fail(QStringLiteral("unknown flow \"%1\": device or loopback").arg(positional.first()));

    m_tokenUrl = parser.value(tokenUrl);
    m_deviceUrl = parser.value(deviceUrl);
    m_authorizeUrl = parser.value(authorizeUrl);
    m_clientId = parser.value(clientId);
    // simplified trims the text and collapses runs of blanks, so "  mail   offline " becomes "mail
    // offline".
    m_scope = parser.value(scope).simplified();
    // Only the request to read the secret is recorded here; the secret itself is not read by
    // parse.
    m_askClientSecret = parser.isSet(clientSecret);
    m_clientSecretFile = parser.value(clientSecretFile);
    m_caFile = parser.value(caFile);

    if (m_tokenUrl.isEmpty())
        return fail(QStringLiteral("--token-url is needed"));
    if (m_clientId.isEmpty())
        return fail(QStringLiteral("--client-id is needed"));
    if (m_flow == Device && m_deviceUrl.isEmpty())
        return fail(QStringLiteral("the device flow needs --device-url"));
    if (m_flow == Loopback && m_authorizeUrl.isEmpty())
        return fail(QStringLiteral("the loopback flow needs --authorize-url"));
    // Only the endpoint of the chosen flow is checked with the token endpoint. A device URL given
    // to the loopback flow is still stored, but it is never checked.
    const QList<std::pair<QString, OAuthEndpoint::Role>> urls{
        {m_tokenUrl, OAuthEndpoint::Token},
        {m_flow == Device ? m_deviceUrl : m_authorizeUrl,
         m_flow == Device ? OAuthEndpoint::DeviceAuthorization : OAuthEndpoint::Authorization}};
    for (const auto& [url, role] : urls) {
        const QString problem = OAuthEndpoint::urlProblem(url, role);
        if (!problem.isEmpty())
            return fail(problem);
    }
    // Both sources of the secret at once are refused; neither is allowed.
    if (m_askClientSecret && !m_clientSecretFile.isEmpty())
        return fail(QStringLiteral("--client-secret and --client-secret-file exclude each other"));
    // An empty value stands for the system's certificates. A named file must be readable now, not
    // only at the first request.
    if (!m_caFile.isEmpty() && !QFileInfo(m_caFile).isReadable())
        return fail(QStringLiteral("the CA file [%1] cannot be read").arg(m_caFile));

    for (const QString& parameter : parser.values(authorizeParameter)) {
        // The split is on the first '='. An index of -1 (no '=') and 0 (empty name, as in "=x")
        // are both refused. "a=" gives the name a an empty value, and "a=b=c" gives a the value
        // "b=c".
        const qsizetype equals = parameter.indexOf(QLatin1Char('='));
        if (equals <= 0)
            return fail(QStringLiteral("--authorize-parameter takes name=value, not \"%1\"").arg(parameter));
        m_authorizeParameters.append({parameter.left(equals), parameter.mid(equals + 1)});
    }

    m_redirectUri = QUrl(parser.isSet(redirectUri) ? parser.value(redirectUri) : QStringLiteral("http://127.0.0.1"),
                         QUrl::StrictMode);
    const QString host = m_redirectUri.host().toLower();
    if (!m_redirectUri.isValid() || m_redirectUri.scheme() != QLatin1String("http")
        || (host != QLatin1String("127.0.0.1") && host != QLatin1String("localhost"))
        || !m_redirectUri.userInfo().isEmpty() || m_redirectUri.hasQuery() || m_redirectUri.hasFragment())
        return fail(QStringLiteral("--redirect-uri takes http://127.0.0.1 or http://localhost, with an optional "
                                   "port and path"));

    // Without the option, the timeout keeps the value it already holds. toInt fails on a text such
    // as "5s" or an empty one, and the range check limits the wait to 1 to 86400 seconds.
    if (parser.isSet(timeout)) {
        bool ok = false;
        m_timeoutSeconds = parser.value(timeout).toInt(&ok);
        if (!ok || m_timeoutSeconds < 1 || m_timeoutSeconds > LongestTimeout)
            return fail(QStringLiteral("--timeout takes 1 to %1 seconds").arg(LongestTimeout));
    }
    return true;
}
