#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <utility>

// What the command line of quillpost-oauth asks for: the flow, the provider's
// endpoints and the client. No provider is known in advance: every endpoint
// comes from an option.
class AuthorizeOptions
{
public:
    enum Flow {
        Device,   // RFC 8628
        Loopback, // RFC 8252 with PKCE (RFC 7636)
    };

    // Reads the arguments (the program's name first). On failure error()
    // says why; with --help, helpRequested() is true and helpText() holds it.
    bool parse(const QStringList& arguments);
    QString error() const { return m_error; }
    bool helpRequested() const { return m_help; }
    QString helpText() const { return m_helpText; }

    Flow flow() const { return m_flow; }
    QString tokenUrl() const { return m_tokenUrl; }
    QString deviceUrl() const { return m_deviceUrl; }
    QString authorizeUrl() const { return m_authorizeUrl; }
    QString clientId() const { return m_clientId; }
    QString scope() const { return m_scope; }
    // Extra parameters of the authorization URL (access_type=offline...).
    QList<std::pair<QString, QString>> authorizeParameters() const { return m_authorizeParameters; }
    // Read the client secret from the terminal or standard input.
    bool askClientSecret() const { return m_askClientSecret; }
    // Read the client secret from this file's first line.
    QString clientSecretFile() const { return m_clientSecretFile; }
    QString caFile() const { return m_caFile; }
    // The loopback redirect URI as given: http, 127.0.0.1 or localhost, with
    // or without a port and a path.
    QUrl redirectUri() const { return m_redirectUri; }
    // Seconds to wait for the user; 0 when not given.
    int timeoutSeconds() const { return m_timeoutSeconds; }

private:
    bool fail(const QString& error);

    QString m_error;
    bool m_help = false;
    QString m_helpText;
    Flow m_flow = Device;
    QString m_tokenUrl;
    QString m_deviceUrl;
    QString m_authorizeUrl;
    QString m_clientId;
    QString m_scope;
    QList<std::pair<QString, QString>> m_authorizeParameters;
    bool m_askClientSecret = false;
    QString m_clientSecretFile;
    QString m_caFile;
    QUrl m_redirectUri;
    int m_timeoutSeconds = 0;
};
