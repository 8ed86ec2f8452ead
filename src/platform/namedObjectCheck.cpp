#include "platform/installHost.h"
#include "platform/workFolder.h"

namespace qp::platform {

bool squatted_object(bool already_existed, const std::string& owner_sid) {
    return already_existed && owner_sid != SYSTEM_SID && owner_sid != ADMINISTRATORS_SID;
}

}  // namespace qp::platform
