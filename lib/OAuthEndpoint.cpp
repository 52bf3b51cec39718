/*
 * Posts form-encoded requests to an OAuth endpoint through libcurl and turns every outcome into an
 * OAuthReply or a thrown OAuthFailure. urlProblem checks each URL before the constructor accepts
 * it. post builds the handle, header list and options, and runs the transfer with an optional stop
 * callback. It caps the answer at MaximumAnswerSize and maps time-outs, stops and errors to
 * localized texts. The failure helpers mask the form's secrets, and the reply's token fields, in
 * every text they build. They name the endpoint through displayUrl, which strips user info, query
 * and fragment.
 */
#include "OAuthEndpoint.h"

#include "CurlHandles_p.h"
#include "TarnlinkUtil_p.h"

#include <QHostAddress>
#include <QUrl>

#include <curl/curl.h>

using TarnlinkUtil::bundleText;

namespace {

// Token, and any value outside the listed cases, gets the token endpoint's name.
QString roleName(OAuthEndpoint::Role role)
{
    switch (role) {
    case OAuthEndpoint::DeviceAuthorization:
        return bundleText("OAuthDeviceEndpoint");
    case OAuthEndpoint::Authorization:
        return bundleText("OAuthAuthorizationEndpoint");
    case OAuthEndpoint::Token:
        break;
    }
    return bundleText("OAuthTokenEndpoint");
}

QString seconds(int milliseconds)
{
    // For example, 2500 gives "2.5".
    return QString::number(milliseconds / 1000.0);
}

struct Answer {
    QByteArray body;
    bool tooLarge = false;
};

extern "C" size_t appendAnswer(char* data, size_t size, size_t count, void* userData)
{
    auto* answer = static_cast<Answer*>(userData);
    const size_t bytes = size * count;
    // Returning a count other than the one passed makes libcurl end the transfer with a write
    // error. tooLarge lets post tell this case apart from other failures. For example, with 900
    // bytes held, a 200-byte chunk and a limit of 1000, the chunk is refused whole.
    if (static_cast<size_t>(answer->body.size()) + bytes > static_cast<size_t>(OAuthEndpoint::MaximumAnswerSize)) {
        answer->tooLarge = true;
        return 0;
    }
    answer->body.append(data, static_cast<qsizetype>(bytes));
    return bytes;
}

// libcurl asks it while a request runs, also while it waits for the
// connection or the answer (about once a second, more often when bytes
// move): a non-zero value aborts the transfer.
extern "C" int stopProgress(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    // userData is the address of post's stopRequested, which lives until curl_easy_perform
    // returns.
    const auto* stopRequested = static_cast<const std::function<bool()>*>(userData);
    return (*stopRequested)() ? 1 : 0;
}

// Sets the options of a post; false at the first one refused.
bool setOptions(CURL* handle, const QByteArray& url, const QByteArray& caFile, const QByteArray& body,
                curl_slist* headers, char* errorBuffer, Answer* answer, long connectMs, long requestMs)
{
    // The chain stops at the first refused option. Only http and https are allowed and redirects
    // are not followed, so the request goes only to the checked URL. The size is set before
    // COPYPOSTFIELDS so that libcurl copies that many bytes rather than using strlen, and the copy
    // lets the caller's temporary body go. CAINFO is set only when a file is given; otherwise
    // libcurl's default store applies.
    return curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_URL, url.constData()) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK
        // Threads: no signal for the name lookup's time-out.
        && curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectMs) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, requestMs) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK
        && (caFile.isEmpty() || curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.constData()) == CURLE_OK)
        && curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, body.constData()) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, appendAnswer) == CURLE_OK
        && curl_easy_setopt(handle, CURLOPT_WRITEDATA, answer) == CURLE_OK;
}

} // namespace

QString OAuthEndpoint::urlProblem(const QString& url, Role role)
{
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || parsed.host().isEmpty()
        || (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return bundleText("OAuthUrlInvalid").arg(roleName(role), displayUrl(url));
    if (!parsed.userInfo().isEmpty())
        return bundleText("OAuthUrlCredentials").arg(roleName(role), displayUrl(url));
    if (scheme == QLatin1String("http") && !isLoopbackHost(parsed.host()))
        return bundleText("OAuthUrlPlainHttp").arg(roleName(role), displayUrl(url));
    return QString();
}

bool OAuthEndpoint::isLoopbackHost(const QString& host)
{
    // Besides "localhost" in any case, only a literal IPv4 or IPv6 loopback address counts. Other
    // names are refused without any lookup.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

QString OAuthEndpoint::displayUrl(const QString& url)
{
    // Query and fragment are dropped along with user info, so parameters in them never reach a
    // message.
    return QUrl(url).adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

OAuthEndpoint::OAuthEndpoint(const QString& url, Role role)
    : m_url(url)
    , m_role(role)
{
    // Throwing here means that an endpoint object only ever holds a URL that urlProblem accepted.
    const QString problem = urlProblem(url, role);
    if (!problem.isEmpty())
        throw OAuthFailure(QStringLiteral("OAuthEndpoint::OAuthEndpoint(const QString&, Role) -> "), problem);
}

QString OAuthEndpoint::host() const
{
    return QUrl(m_url).host();
}

QString OAuthEndpoint::name() const
{
    return roleName(m_role) + QLatin1Char(' ') + displayUrl();
}

void OAuthEndpoint::setTimeouts(int connectMs, int requestMs)
{
    // Zero or negative values restore the defaults.
    m_connectTimeoutMs = connectMs > 0 ? connectMs : DefaultConnectTimeoutMs;
    m_requestTimeoutMs = requestMs > 0 ? requestMs : DefaultRequestTimeoutMs;
}

OAuthReply OAuthEndpoint::post(const OAuthForm& form, const std::function<bool()>& stopRequested) const
{
    const QString prefix = QStringLiteral("OAuthReply OAuthEndpoint::post(const OAuthForm&) const -> ");
    CurlEasyPtr handle(curl_easy_init());
    if (!handle)
        throw failure(prefix,
                      bundleText("CurlFunctionFailure")
                          .arg(QStringLiteral("curl_easy_init()"), QStringLiteral("_pCurl == nullptr")),
                      form);
    CurlSlistPtr headers;
    for (const char* header : {"Accept: application/json", "Content-Type: application/x-www-form-urlencoded",
                               // A long refresh token must not wait for a "100 Continue".
                               "Expect:"}) {
        // With a null list, curl_slist_append returns a new head; later calls return that same
        // head. headers is set only once, and it keeps and frees the list even if a later append
        // fails.
        curl_slist* appended = curl_slist_append(headers.get(), header);
        if (!appended)
            throw failure(prefix, bundleText("CurlFunctionFailure").arg(QStringLiteral("curl_slist_append"), QString()),
                          form);
        // The list keeps its first element as its head.
        if (!headers)
            headers.reset(appended);
    }

    // Zeroed, so an empty buffer after the transfer means that libcurl gave no detail.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Answer answer;
    if (!setOptions(handle.get(), m_url.toUtf8(), m_caCertFile.toLocal8Bit(), form.encoded(), headers.get(),
                    errorBuffer, &answer, m_connectTimeoutMs, m_requestTimeoutMs))
        throw failure(
            prefix,
            bundleText("CurlFunctionFailure").arg(QStringLiteral("curl_easy_setopt"), QString::fromUtf8(errorBuffer)),
            form);

    // The progress callback is installed only when stopRequested holds a function. NOPROGRESS 0 is
    // what makes libcurl call it.
    if (stopRequested
        && (curl_easy_setopt(handle.get(), CURLOPT_XFERINFOFUNCTION, stopProgress) != CURLE_OK
            || curl_easy_setopt(handle.get(), CURLOPT_XFERINFODATA, &stopRequested) != CURLE_OK
            || curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 0L) != CURLE_OK))
        throw failure(
            prefix,
            bundleText("CurlFunctionFailure").arg(QStringLiteral("curl_easy_setopt"), QString::fromUtf8(errorBuffer)),
            form);

    const CURLcode code = curl_easy_perform(handle.get());
    // An abort counts as a stop only when a stop callback was set.
    if (code == CURLE_ABORTED_BY_CALLBACK && stopRequested)
        throw stopped(prefix);
    // Checked before the code, since a refused write shows up as a write error.
    if (answer.tooLarge)
        throw failure(prefix, bundleText("OAuthAnswerTooLarge").arg(MaximumAnswerSize), form);
    if (code == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connected = 0;
        curl_easy_getinfo(handle.get(), CURLINFO_CONNECT_TIME_T, &connected);
        // A connect time of zero means that no connection was made. Either time-out could have
        // ended the wait, so the smaller one is reported: 10000 and 30000 give "10".
        if (connected == 0)
            throw failure(prefix,
                          bundleText("OAuthNoConnection").arg(seconds(qMin(m_connectTimeoutMs, m_requestTimeoutMs))),
                          form);
        throw failure(prefix, bundleText("OAuthNoAnswer").arg(seconds(m_requestTimeoutMs)), form);
    }
    // libcurl's own detail is preferred to the generic text for the code.
    if (code != CURLE_OK)
        throw failure(prefix,
                      errorBuffer[0] ? QString::fromUtf8(errorBuffer) : QString::fromUtf8(curl_easy_strerror(code)),
                      form);
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // Any HTTP status, 4xx and 5xx included, is returned for the caller to judge.
    return OAuthReply(static_cast<int>(status), answer.body);
}

OAuthFailure OAuthEndpoint::stopped(const QString& prefix) const
{
    return OAuthFailure::stoppedBy(
        prefix,
        bundleText("OAuthEndpointFailure").arg(roleName(m_role), displayUrl(), bundleText("OAuthRequestStopped")));
}

OAuthFailure OAuthEndpoint::failure(const QString& prefix, const OAuthReply& reply, const OAuthForm& form) const
{
    // Token values found in the reply are added to the form's secrets, so neither can appear in
    // the reason or the error.
    SecretMask secrets = form.secrets();
    // An answer that names a token has no place in a message, even a refusal.
    for (const char* key : {"access_token", "refresh_token", "id_token", "device_code"})
        secrets.add(reply.text(QString::fromLatin1(key)));
    // Only a 4xx refusal passes on the endpoint's error text, masked; other statuses give an empty
    // one.
    const bool refusal = reply.status() >= 400 && reply.status() < 500;
    const QString reason =
        secrets.apply(bundleText("OAuthEndpointFailure").arg(roleName(m_role), displayUrl(), reply.problem(secrets)));
    return OAuthFailure(prefix, reason, refusal ? secrets.apply(reply.error()) : QString(), reply.status());
}

OAuthFailure OAuthEndpoint::failure(const QString& prefix, const QString& cause, const OAuthForm& form,
                                    int httpStatus) const
{
    // httpStatus is passed through as given.
    return OAuthFailure(
        prefix, form.secrets().apply(bundleText("OAuthEndpointFailure").arg(roleName(m_role), displayUrl(), cause)),
        QString(), httpStatus);
}
