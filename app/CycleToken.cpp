#include "CycleToken.h"

#include <OAuthTokenSource.h>

CycleToken::CycleToken(OAuthTokenSource& source)
    : m_source(source)
{
}

QString CycleToken::token(const OAuthTokenSource::StopRequested& stopRequested)
{
    // The sessions of a cycle stop together: the others wait for the lock
    // only as long as the fetching one takes to see the stop.
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_first.isNull())
        m_first = m_source.token(stopRequested).accessToken();
    return m_renewed.isNull() ? m_first : m_renewed;
}

QString CycleToken::replacement(const QString& refused, const OAuthTokenSource::StopRequested& stopRequested)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (refused != m_first)
        return QString();
    if (m_renewed.isNull()) {
        // Only the token refused is dropped: the source keeps a newer one.
        m_source.invalidate(refused);
        m_renewed = m_source.token(stopRequested).accessToken();
    }
    // The same token again is tried again: the refusal may have been the
    // server's passing trouble rather than the token's.
    return m_renewed;
}
