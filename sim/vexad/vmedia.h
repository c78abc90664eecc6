// What the host sees of the stand-in's virtual media. An accepted insert of ".../<name>.iso"
// into the CD/DVD device takes the image $ZUVO_SIM_DIR/state/vmedia/images/<name>.iso, one of
// ".../<name>.img" into the floppy device $ZUVO_SIM_DIR/state/vmedia/images/<name>.img; without
// that file nothing is shown. Otherwise, as the switches say:
//   vmedia.dvd auto [PATH]      (default) the host automounts the image: it is unpacked at PATH
//                               (default "/run/media/<name>") and listed by the mount stand-in
//                               as "/dev/srN PATH"
//   vmedia.dvd device [srN]     a new CD-ROM device (default: the lowest srN not in use) in the
//                               test's overlays: "/proc/sys/dev/cdrom/info" lists it first,
//                               "/sys/block/srN/device/vendor" and "model" are the
//                               controller's ("WZ", "Virtual DVD-ROM"); the mount stand-in
//                               unpacks the image on "mount /dev/srN TARGET". Both overlays
//                               must be file systems of the test (not proc, not sysfs), else
//                               nothing is shown
//   vmedia.dvd none             the host notices nothing
//   vmedia.usb PATH             an inserted floppy image is listed as a USB device's mount
//                               "/dev/sdu1 PATH vfat (rw,usb)" over the test's folder PATH
//                               (default "/media/usb0", created when missing, never emptied)
// An eject ({"Image": null}) undoes what the insert showed.
// Log (vmedia.log): "shown <mode> <path or device> <image name>", "ejected <path or device>",
// "no image <name>", "not shown <why>".
#pragma once

#include <json/json.h>

#include <string>

namespace vexad
{

// Called after the device resource `key` was written with `device` (its new state).
void vmediaChanged(const std::string& key, const Json::Value& device);

} // namespace vexad
