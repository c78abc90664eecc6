// The stand-in's KVR data service and the controller resources the agent reads beside its
// pages: providers and their namespace pages, gzip uploads of registries and schemas, the
// managers with DateTime, certificate login and virtual media. It answers inside the REST
// engine (rest.h) and keeps all its state in the engine's resource tree.
//
// Behaviour:
//   POST /redfish/v1/Providers/     registers a provider: every "href" of its "Resources" is a
//                                   page; a page answers GET with 204 until it is written
//   DELETE <provider>               deregisters: the provider and its pages are gone
//   PUT/PATCH <page>                writes the page (PATCH merges); every page GET has an ETag
//   PUT with Content-Encoding gzip  stored decompressed (it must be JSON)
//   PATCH <virtual-media device>    "Inserted" follows "Image"
// Controls:
//   kvr.forget                      every provider and its pages are forgotten
//   kvr.vmbusy [N]                  the next N virtual-media PATCHes answer 400 with the busy text
//   kvr.pages                       the registered page paths, blank-separated
// Log (kvr.log): "register <id>", "deregister <id>", "upload <path> <bytes>", "busy <path>".
#pragma once

#include <string>

namespace vexad {

// Decompresses a gzip stream; false when it is not one.
bool gunzip(const std::string& in, std::string* out);

} // namespace vexad
