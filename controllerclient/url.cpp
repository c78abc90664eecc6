/*
 * Splits a URL text into its parts in one left-to-right pass, joins parts into text again, builds
 * the target of a request and percent-encodes text. Parse moves a single position through scheme,
 * user info, host, port, path, query and fragment, each part ending at the first delimiter that
 * may follow it. Nothing is kept between calls, and Parse and ToString neither decode nor encode
 * escapes.
 */
#include "url.h"

#include <cstring>

namespace wzsrv
{

namespace
{

// '%' belongs to the set, so text that is already encoded is encoded again: "%20" becomes "%2520".
constexpr const char* kReserved = "!*'();:@&=+$,/?%#[]";

bool needsEscape(unsigned char c)
{
    return c < 0x21 || c >= 0x80 || std::strchr(kReserved, c) != nullptr;
}

// Position of the first byte of `set` in text[from, end), or end.
size_t findFirst(const char* text, size_t from, size_t end, const char* set)
{
    for (size_t i = from; i < end; ++i)
        if (std::strchr(set, text[i]))
            return i;
    return end;
}

void assignRange(LibString* s, const char* text, size_t from, size_t to)
{
    s->AssignBytes(text + from, uint32_t(to - from));
}

} // namespace

bool Url::Parse(Url* url, const char* text)
{
    // All parts are emptied before anything can fail, so a reused Url does not show parts of an
    // earlier text.
    url->scheme.Clear();
    url->user.Clear();
    url->password.Clear();
    url->host.Clear();
    url->port = 0;
    url->path.Clear();
    url->query.Clear();
    url->fragment.Clear();
    if (!text)
        return false;
    size_t n = std::strlen(text);

    size_t pos = 0;
    size_t first = findFirst(text, 0, n, ":/?#");
    if (first < n && text[first] == ':') {
        if (first == 0)
            return false;
        bool digitAfter = first + 1 < n && text[first + 1] >= '0' && text[first + 1] <= '9';
        if (!digitAfter) {
            assignRange(&url->scheme, text, 0, first);
            pos = first + 1;
        }
    }

    if (pos + 1 < n && text[pos] == '/' && text[pos + 1] == '/')
        pos += 2;
    // '/', '?' and '#' end the search too, so an '@' inside the path or query is not taken for the
    // end of user info.
    size_t at = findFirst(text, pos, n, "@/?#");
    if (at < n && text[at] == '@') {
        // Without a colon findFirst returns `at`; the whole range is then the user and the
        // password stays empty.
        size_t colon = findFirst(text, pos, at, ":");
        assignRange(&url->user, text, pos, colon);
        if (colon < at)
            assignRange(&url->password, text, colon + 1, at);
        pos = at + 1;
    }

    size_t hostEnd = findFirst(text, pos, n, ":/?#");
    assignRange(&url->host, text, pos, hostEnd);
    pos = hostEnd;

    if (pos < n && text[pos] == ':') {
        size_t portEnd = findFirst(text, pos + 1, n, "/?#");
        if (portEnd == pos + 1)
            return false;
        uint64_t port = 0;
        for (size_t i = pos + 1; i < portEnd; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return false;
            port = port * 10 + uint64_t(text[i] - '0');
            // Testing after each digit keeps the value small, so a long run of digits cannot
            // overflow it.
            if (port > 65535)
                return false;
        }
        if (port < 1)
            return false;
        url->port = uint32_t(port);
        pos = portEnd;
    }

    size_t pathEnd = findFirst(text, pos, n, "?#");
    assignRange(&url->path, text, pos, pathEnd);
    pos = pathEnd;
    if (pos < n && text[pos] == '?') {
        size_t queryEnd = findFirst(text, pos, n, "#");
        // The range starts at the '?' itself, which is why ToString and RequestTarget look for one
        // before adding it.
        assignRange(&url->query, text, pos, queryEnd);
        pos = queryEnd;
    }
    if (pos < n && text[pos] == '#')
        assignRange(&url->fragment, text, pos, n);
    return true;
}

LibString Url::ToString(const Url& u)
{
    LibString out;
    if (u.host.IsEmpty() && u.path.IsEmpty() && u.fragment.IsEmpty())
        return out;
    if (!u.scheme.IsEmpty()) {
        out.Append(u.scheme);
        out.AppendChar(':');
    }
    if (!u.scheme.IsEmpty() || !u.host.IsEmpty())
        out.Append("//");
    // User info and port are written only along with a host, and a password only along with a
    // user.
    if (!u.host.IsEmpty()) {
        if (!u.user.IsEmpty()) {
            out.Append(u.user);
            if (!u.password.IsEmpty()) {
                out.AppendChar(':');
                out.Append(u.password);
            }
            out.AppendChar('@');
        }
        out.Append(u.host);
        if (u.port != 0)
            out.AppendFormat(":%u", u.port);
    }
    out.Append(u.path);
    if (!u.query.IsEmpty()) {
        if (u.query.data[0] != '?')
            out.AppendChar('?');
        out.Append(u.query);
    }
    if (!u.fragment.IsEmpty()) {
        if (u.fragment.data[0] != '#')
            out.AppendChar('#');
        out.Append(u.fragment);
    }
    return out;
}

LibString Url::RequestTarget(const Url& u)
{
    if (u.path.IsEmpty())
        return LibString("/");
    LibString out(u.path);
    if (!u.query.IsEmpty()) {
        if (u.query.data[0] != '?')
            out.AppendChar('?');
        out.Append(u.query);
    }
    return out;
}

LibString Url::Encode(const char* text)
{
    LibString out;
    if (!text)
        return out;
    // Read as unsigned, a byte from 0x80 up prints as two digits, 0xC3 as "%C3"; a signed char
    // would be widened to a negative int and print eight.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (needsEscape(*p))
            out.AppendFormat("%%%02X", *p);
        else
            out.AppendChar(char(*p));
    }
    return out;
}

bool Url::NeedsEncoding(const char* text)
{
    if (!text)
        return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
        if (needsEscape(*p))
            return true;
    return false;
}

} // namespace wzsrv
