// The stand-in's KVR data service and the controller resources the agent reads beside its
// pages: providers and their namespace pages, gzip uploads of registries and schemas, the
// managers with DateTime, certificate login and virtual media. It answers inside the REST
// engine (rest.h) and keeps all its state in the engine's resource tree.
//
// Behaviour:
//   POST /redfish/v1/Providers/     registers a provider: every "href" of its "Resources" is a
//                                   page; a page answers GET with 204 until it is written
//   DELETE <provider>               deregisters: the provider and its pages are gone
//   PUT/PATCH/DELETE <page>         writes the page (PATCH merges) or removes it; only with the
//                                   header "X-TWYN-KVR-PROVIDER-ID" naming the page's provider
//                                   (else 400); every page GET has an ETag (rest.h); with
//                                   If-Match only over the page as its writer read it (a
//                                   listed tag is the page's ETag exactly as given, or "*"
//                                   for a page that was written), else 412
//   PUT <registry or schema store>  stored (decompressed with Content-Encoding gzip; JSON)
//   PATCH <virtual-media device>    "Inserted" follows "Image"; a device takes "Image",
//                                   "Inserted", "WriteProtected" and "Oem"/<kvr.oemkey>/
//                                   "BootOnNextServerReset" (else 400, as the engine answers)
// Settings:
//   kvr.oemkey                      the maker's OEM object name (default "Wze")
// Controls:
//   kvr.forget                      every provider and its pages are forgotten
//   kvr.vmbusy [N|on|off]           the next N virtual-media PATCHes answer 400 with the busy text
//                                   (on: all of them until off)
// What the host sees of an accepted insert or eject: vmedia.h.
//   kvr.pages                       the registered page paths, blank-separated
// Log (kvr.log): "register <id>", "deregister <id>", "upload <path> <bytes>", "busy <path>",
// "refused <METHOD> <path> without provider id" / "... from provider <id>" / "... If-Match
// <tags>".
#pragma once

#include <string>

namespace vexad
{

// Decompresses a gzip stream; false when it is not one.
bool gunzip(const std::string& in, std::string* out);

} // namespace vexad
