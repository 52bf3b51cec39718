#include "OAuthTokenSource.h"

// Out of line, so that the class's virtual table has one home.
OAuthTokenSource::~OAuthTokenSource() = default;
