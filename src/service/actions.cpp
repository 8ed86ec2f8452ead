// The action keys `/press` understands, in the order they are compared.
#include "service/press.h"
#include "wecom/closeQywxFail.h"

namespace qp::service {

const std::vector<Action>& dispatch_table() {
    static const std::vector<Action> table = {
        // The sweeper touches neither keys nor clipboard: outside the desktop lock.
        {"closeQywxFail", [](const nlohmann::json&) { wecom::close_wechat_work_windows(); return nlohmann::ordered_json(); }, false},
    };
    return table;
}

}  // namespace qp::service
