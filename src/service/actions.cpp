// The action keys `/press` understands, in the order they are compared.
#include <chrono>
#include <functional>

#include "capture/sendDrawImage.h"
#include "delivery/fieldTypes.h"
#include "delivery/sendFile.h"
#include "delivery/sendImage.h"
#include "delivery/sendMessage.h"
#include "delivery/sendText.h"
#include "service/press.h"
#include "service/serviceMetrics.h"
#include "wecom/closeQywxFail.h"

namespace qp::service {
namespace {

// A sender's report as the dispatcher answers it. A refusal says best why
// nothing went out; once something was sent, the caller must hear that
// instead (a retry would send it twice).
ActionResult reported(const delivery::SendOutcome& o) {
    ActionResult r;
    if (!o.sent && o.refusal) {
        r.error = o.refusal->text;
        r.code = o.refusal->code;
    } else if (!o.sent) {
        r.error = o.answer_error();
        r.code = o.answer_code();
    }
    for (const auto& f : o.failed)
        r.failed.push_back({{"item", f.item}, {"error", f.error}, {"code", net::code_name(f.code)}});
    return r;
}

template <auto Send>
ActionResult send(const nlohmann::json& r) {
    return reported(Send(r, nullptr));
}

// A capture's answer as the dispatcher answers it: the screenshot lists of
// the URLs that succeeded, and a record for each URL that did not beside them.
// An answer of a capture that failed whole ({"status": "error", ...}) is
// passed on as it is.
ActionResult captured(nlohmann::ordered_json answer) {
    ActionResult r;
    const auto shots = answer.find("result");
    if (!answer.is_object() || shots == answer.end()) {
        r.result = std::move(answer);
        return r;
    }
    r.result = std::move(*shots);
    if (const auto f = answer.find("failed"); f != answer.end() && f->is_array()) r.failed = std::move(*f);
    return r;
}

// A capture's answer as the dispatcher answers it, counted with how long it took.
ActionResult counted_capture(const std::function<nlohmann::ordered_json()>& run) {
    const auto began = std::chrono::steady_clock::now();
    nlohmann::ordered_json answer = run();
    count_capture(answer, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    return captured(std::move(answer));
}

// Downloads first, then the desktop step that pastes them in its order.
template <auto Prepare, auto Send>
PrepareFn with_downloads() {
    return [](const nlohmann::json& r) -> DesktopStep {
        auto prepared = std::make_shared<delivery::PreparedDownloads>(Prepare(r));
        return [prepared, &r] { return reported(Send(r, prepared.get())); };
    };
}

}  // namespace

const std::vector<Action>& dispatch_table() {
    static const std::vector<Action> table = {
        {"sendText", [](const nlohmann::json& r) { return reported(delivery::auto_send_text(r)); }, true, {}, {},
         delivery::check_text_fields},
        {"sendImage", [](const nlohmann::json& r) { return reported(delivery::auto_send_image(r)); }, true},
        // Section capture runs on its own loop and never touches the desktop.
        {"sendDrawIamge", [](const nlohmann::json& r) { return counted_capture([&] { return capture::sendDrawImage(r); }); },
         false, {},
         [](const nlohmann::json& r, std::function<bool()> gone) {
             return counted_capture([&] { return capture::sendDrawImage(r, std::move(gone)); });
         },
         capture::check_capture_fields},
        {"sendFile", send<delivery::auto_send_file>, true,
         with_downloads<delivery::prepare_send_file, delivery::auto_send_file>()},
        // The composites hold the desktop lock for their whole sequence.
        {"sendMessage", send<delivery::auto_send_message>, true,
         with_downloads<delivery::prepare_send_message, delivery::auto_send_message>(), {},
         delivery::check_message_fields},
        {"sendCustomizeMessage", send<delivery::auto_send_customize_message>, true,
         with_downloads<delivery::prepare_send_customize_message, delivery::auto_send_customize_message>(), {},
         delivery::check_custom_message_fields},
        // The sweeper touches neither keys nor clipboard: outside the desktop lock.
        {"closeQywxFail", [](const nlohmann::json&) { wecom::close_wechat_work_windows(); return ActionResult{}; }, false},
    };
    return table;
}

}  // namespace qp::service
