/*
 * Stores the trace reference and holds a share of the token source.
 */
#include "SessionServices.h"

#include <OAuthTokenSource.h>

SessionServices::SessionServices(Trace& trace, std::shared_ptr<OAuthTokenSource> tokenSource)
    : m_trace(trace)
    , m_tokenSource(std::move(tokenSource))
{
}

SessionServices::~SessionServices() = default;
