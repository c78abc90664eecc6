// The program's result codes of controller operations: what CRedfishLib maps a library or
// HTTP outcome to, and the few codes the adapter adds. Compared by these names only.
#pragma once

struct RestResult {
    enum Code : int {
        Ok = 0,
        Failed = 1,
        PreconditionFailed = 17, // HTTP 412
        ServerError = 18,        // HTTP 500
        NoContent = 20,          // HTTP 204: a page that does not exist yet
        BadRequest = 21,         // HTTP 400
        Unauthorized = 22,       // HTTP 401
        NoJsonObject = 23,       // a GET answered 200 without a JSON object
        FirmwareTooOld = 25,
        PageFailsChecks = 26,      // a page read whole that fails its content checks
        VirtualMediaBusy = 29,     // every connection of the device is in use
        OtherStatus = 32,          // any other HTTP status
        NotFound = 72,             // HTTP 404
        UnsupportedMediaType = 99, // HTTP 415
        DriverMissing = 124,       // library: the channel driver is not installed
        AccessDenied = 125,        // library: access denied
        IoError = 128,             // library: input/output error
    };

    // A write the controller took: it answered with or without content.
    static constexpr bool writeSucceeded(int rc) { return rc == Ok || rc == NoContent; }
};
