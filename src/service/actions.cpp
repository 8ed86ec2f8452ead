// The action keys `/press` understands, in the order they are compared.
#include "capture/sendDrawImage.h"
#include "delivery/sendFile.h"
#include "delivery/sendImage.h"
#include "delivery/sendMessage.h"
#include "delivery/sendText.h"
#include "service/press.h"
#include "wecom/closeQywxFail.h"

namespace qp::service {

const std::vector<Action>& dispatch_table() {
    static const std::vector<Action> table = {
        {"sendText", [](const nlohmann::json& r) { delivery::auto_send_text(r); return nlohmann::ordered_json(); }, true},
        {"sendImage", [](const nlohmann::json& r) { delivery::auto_send_image(r); return nlohmann::ordered_json(); }, true},
        // Section capture runs on its own loop and never touches the desktop.
        {"sendDrawIamge", [](const nlohmann::json& r) { return capture::sendDrawImage(r); }, false},
        {"sendFile", [](const nlohmann::json& r) { delivery::auto_send_file(r); return nlohmann::ordered_json(); }, true},
        // The composites hold the desktop lock for their whole sequence.
        {"sendMessage", [](const nlohmann::json& r) { delivery::auto_send_message(r); return nlohmann::ordered_json(); }, true},
        {"sendCustomizeMessage", [](const nlohmann::json& r) { delivery::auto_send_customize_message(r); return nlohmann::ordered_json(); }, true},
        // The sweeper touches neither keys nor clipboard: outside the desktop lock.
        {"closeQywxFail", [](const nlohmann::json&) { wecom::close_wechat_work_windows(); return nlohmann::ordered_json(); }, false},
    };
    return table;
}

}  // namespace qp::service
