// The access rules of what the elevated service writes and then runs or
// trusts (the update's staging folder, the relaunch script's folder, the
// new executable), as SDDL text. Portable, so the rules are checked on every
// build: Wine's wineserver keeps no DACL a program sets, so under Wine a
// file's DACL read back says nothing about what the service asked for.
#pragma once

#include <string>
#include <string_view>

namespace qp::platform {

// A protected DACL ("D:P", nothing inherited from the parent): SYSTEM and
// Administrators with full control, `user_sid` (the token's user, "S-1-5-…")
// and the machine's Users group with read and execute only. `inherit` adds object and container
// inheritance, so files and folders made inside get the same entries.
// Throws std::invalid_argument when `user_sid` is not a SID's text form.
std::string protected_sddl(std::string_view user_sid, bool inherit);

}  // namespace qp::platform
