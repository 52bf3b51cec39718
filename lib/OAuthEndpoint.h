#pragma once

#include "OAuthFailure.h"
#include "OAuthForm.h"
#include "OAuthReply.h"
#include "tarnlink_export.h"

#include <QString>

#include <functional>

// One OAuth endpoint that the program posts forms to (the token endpoint,
// RFC 6749 section 3.2; the device authorization endpoint, RFC 8628 section
// 3.1) or sends a browser to (the authorization endpoint). Each post uses a
// libcurl handle of its own, made and released within the call, so that one
// endpoint may serve several threads at once.
//
// The URL is https, or plain http for a loopback host only: the form carries
// the client secret and the refresh token. Redirects are not followed. The
// client authenticates in the form body, never with HTTP Basic (RFC 6749
// section 2.3.1), and a URL that holds a user name or password is refused so
// that libcurl cannot send one.
class TARNLINK_EXPORT OAuthEndpoint
{
public:
    enum Role {
        Token,
        DeviceAuthorization,
        Authorization,
    };

    // Waits of a post, in milliseconds: the TCP connection, and the whole
    // request from the start of the connection to the last byte of the answer.
    static constexpr int DefaultConnectTimeoutMs = 30000;
    static constexpr int DefaultRequestTimeoutMs = 60000;
    // An answer is a small JSON object; a longer one is refused.
    static constexpr int MaximumAnswerSize = 1024 * 1024;

    // Why url cannot serve as the endpoint of this role, in a translated
    // sentence naming the endpoint and the URL without its credentials; an
    // empty text when it can. For the configuration check and the constructor.
    static QString urlProblem(const QString& url, Role role = Token);
    // 127.0.0.0/8, ::1, or the name localhost (which libcurl never looks up).
    static bool isLoopbackHost(const QString& host);
    // The URL without user name, password, query and fragment: what messages
    // and reports show of an endpoint.
    static QString displayUrl(const QString& url);

    // Throws OAuthFailure (the text of urlProblem) for a URL that cannot
    // serve.
    explicit OAuthEndpoint(const QString& url, Role role = Token);

    QString displayUrl() const { return displayUrl(m_url); }
    QString host() const;
    // The endpoint's translated name and display URL: "OAuth token endpoint
    // https://login.example.org/token".
    QString name() const;

    // CA certificates to check the endpoint's certificate against; an empty
    // text means the system's trust store.
    void setCACertFile(const QString& file) { m_caCertFile = file; }
    // A value of 0 or less keeps the default.
    void setTimeouts(int connectMs, int requestMs);

    // Posts the form and returns the answer, whatever its HTTP status. Throws
    // OAuthFailure when no whole answer came: no connection, a failed TLS
    // negotiation, a wait that ran out, an answer beyond MaximumAnswerSize,
    // or stopRequested (asked several times a second while the request
    // runs; may be empty) answered true (OAuthFailure::stopped()).
    OAuthReply post(const OAuthForm& form, const std::function<bool()>& stopRequested = {}) const;
    // The failure of a request that the caller stopped.
    OAuthFailure stopped(const QString& prefix) const;

    // The failure of an answer that brought no token: its problem() after
    // the endpoint's name, the form's secrets hidden.
    OAuthFailure failure(const QString& prefix, const OAuthReply& reply, const OAuthForm& form) const;
    // The failure for a cause (translated) after the endpoint's name, the
    // form's secrets hidden.
    OAuthFailure failure(const QString& prefix, const QString& cause, const OAuthForm& form, int httpStatus = 0) const;

private:
    QString m_url;
    Role m_role;
    QString m_caCertFile;
    int m_connectTimeoutMs = DefaultConnectTimeoutMs;
    int m_requestTimeoutMs = DefaultRequestTimeoutMs;
};
