// The action keys `/press` understands, in the order they are compared.
#include "capture/sendDrawImage.h"
#include "delivery/sendFile.h"
#include "delivery/sendImage.h"
#include "delivery/sendMessage.h"
#include "delivery/sendText.h"
#include "service/press.h"
#include "wecom/closeQywxFail.h"

namespace qp::service {
namespace {

// Downloads first, then the desktop step that pastes them in its order.
template <auto Prepare, auto Send>
PrepareFn with_downloads() {
    return [](const nlohmann::json& r) -> DesktopStep {
        auto prepared = std::make_shared<delivery::PreparedDownloads>(Prepare(r));
        return [prepared, &r] {
            Send(r, prepared.get());
            return nlohmann::ordered_json();
        };
    };
}

}  // namespace

const std::vector<Action>& dispatch_table() {
    static const std::vector<Action> table = {
        {"sendText", [](const nlohmann::json& r) { delivery::auto_send_text(r); return nlohmann::ordered_json(); }, true},
        {"sendImage", [](const nlohmann::json& r) { delivery::auto_send_image(r); return nlohmann::ordered_json(); }, true},
        // Section capture runs on its own loop and never touches the desktop.
        {"sendDrawIamge", [](const nlohmann::json& r) { return capture::sendDrawImage(r); }, false},
        {"sendFile", [](const nlohmann::json& r) { delivery::auto_send_file(r); return nlohmann::ordered_json(); }, true,
         with_downloads<delivery::prepare_send_file, delivery::auto_send_file>()},
        // The composites hold the desktop lock for their whole sequence.
        {"sendMessage", [](const nlohmann::json& r) { delivery::auto_send_message(r); return nlohmann::ordered_json(); }, true,
         with_downloads<delivery::prepare_send_message, delivery::auto_send_message>()},
        {"sendCustomizeMessage", [](const nlohmann::json& r) { delivery::auto_send_customize_message(r); return nlohmann::ordered_json(); }, true,
         with_downloads<delivery::prepare_send_customize_message, delivery::auto_send_customize_message>()},
        // The sweeper touches neither keys nor clipboard: outside the desktop lock.
        {"closeQywxFail", [](const nlohmann::json&) { wecom::close_wechat_work_windows(); return nlohmann::ordered_json(); }, false},
    };
    return table;
}

}  // namespace qp::service
