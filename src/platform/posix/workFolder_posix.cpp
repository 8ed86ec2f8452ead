// Off Windows the service keeps its folders: the system's temporary folder
// (or the start-up's fallback) and the user's data folder.
#include "platform/workFolder.h"

namespace qp::platform {

WorkFolder prepare_work_folder() { return {}; }

const std::filesystem::path& work_folder() {
    static const std::filesystem::path none;
    return none;
}

}  // namespace qp::platform
