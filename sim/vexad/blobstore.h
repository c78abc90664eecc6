// The controller stand-in's BLOB store, as seen by other services of the stand-in.
#pragma once

#include "service.h"

#include <functional>
#include <string>

namespace vexad
{

// Answers one HTTP request carried through the BLOB store (operation 7) with the whole HTTP
// response text. The default answers a fixed page; the REST service of the stand-in replaces
// it.
using RedfishHandler = std::function<Bytes(int node, const Bytes& httpRequest)>;
void setRedfishHandler(RedfishHandler handler);

} // namespace vexad
