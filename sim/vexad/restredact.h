// What the stand-in keeps of a request text: secrets in its body (the password members of a
// login or of any other JSON body, the password of a URI's user info) replaced, so the test
// logs never hold a password.
#pragma once

#include "service.h"

namespace vexad
{

Bytes redactSecrets(const Bytes& httpRequest);

} // namespace vexad
