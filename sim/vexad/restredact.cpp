#include "restredact.h"

#include <regex>
#include <string>

namespace vexad
{

Bytes redactSecrets(const Bytes& raw)
{
    std::string text(raw.begin(), raw.end());
    // A JSON member whose name contains "password" (any case), its non-empty string value
    // replaced (an empty one holds nothing and shows what was sent).
    static const std::regex member(
        "(\"[^\"]*[Pp][Aa][Ss][Ss][Ww][Oo][Rr][Dd][^\"]*\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)+\"");
    text = std::regex_replace(text, member, "$1\"(redacted)\"");
    // The password of a URI's user info (a baseline image's, an image to insert), "/" also
    // written "\/": from the user's ":" to the last "@" of the JSON string, as operators type
    // passwords unencoded ("/", "?", "#", "@", ":" and blanks in them); the user and the host
    // stay.
    static const std::regex userInfo("(:(?:\\\\?/){2}[^/@\\s\"?#:\\\\]*):(?:[^\"\\\\\\n]|\\\\.)*@");
    text = std::regex_replace(text, userInfo, "$1:(redacted)@");
    return Bytes(text.begin(), text.end());
}

} // namespace vexad
