#pragma once
// Checking of a customisation archive before it is unpacked.
//
// The archive comes with the firmware package, so it is outside input: before the
// device's unzip sees it, every member must stay inside the archive's "oem"
// folder. The check reads the zip structures itself rather than the listing of
// "unzip -l": a listing is text made for people (member names may hold spaces or
// line ends, and busybox and other unzip builds print different columns), it shows
// only the central directory, and it does not show which members are symbolic
// links. Here both the central directory and every local header are read, and the
// archive must be laid out so that a reader that walks the local headers in order
// and one that follows the central directory find the same members under the
// same names.

#include <string>
#include <string_view>

#include "frame/status.h"

namespace customisation {

// The folder every member lies in; unpacking into a directory D yields D/oem.
inline constexpr std::string_view kOemFolder = "oem";

struct ArchiveCheck {
  // Success, or the refusal: frame::kResultFailed with the words the loader logs,
  // "custom file refused: <why>.\n" (printable text only).
  frame::Status status = frame::Status::Failure(frame::kResultFailed, "");
  int members = 0;   // members seen (when safe)
  int left_out = 0;  // of them, members beside the "oem" folder, not to unpack

  bool safe() const { return status.ok(); }
};

// True when a member name stays inside the "oem" folder: not empty, no NUL, not
// absolute, no ".." component, first component "oem". Both "/" and "\" count as
// separators, since some unzip builds turn "\" into "/".
bool MemberNameSafe(std::string_view name);

// True for a member that lies beside the "oem" folder and can be left packed: a
// relative name without ".." components whose first component is not "oem", such
// as the "__MACOSX/..." members that archivers add.
bool MemberBesideTheFolder(std::string_view name);

// Reads the archive at path and tells whether unpacking its "oem" members can only
// create regular files and directories inside the "oem" folder. Members beside the
// folder are counted in left_out (the unpack then names the folder's members); an
// archive that cannot be read or whose structure does not hold together is refused.
ArchiveCheck CheckArchiveMembers(const std::string& path);

}  // namespace customisation
