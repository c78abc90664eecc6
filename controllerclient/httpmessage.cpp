/*
 * Empties the request and response records: Reset keeps owned storage for the next exchange, while
 * Release gives it back.
 */
#include "httpmessage.h"

namespace wzsrv
{

void HttpRequest::Release()
{
    method.Release();
    uri.Release();
    headers.Destroy();
    body.Release();
}

void HttpResponse::Reset()
{
    status = 0;
    reason.Clear();
    headers.Clear();
    body.Clear();
}

void HttpResponse::Release()
{
    status = 0;
    reason.Release();
    headers.Destroy();
    body.Release();
    result = 0;
}

} // namespace wzsrv
