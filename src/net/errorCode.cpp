#include "net/errorCode.h"

namespace qp::net {

std::string_view code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::not_json: return "not_json";
        case ErrorCode::invalid_json: return "invalid_json";
        case ErrorCode::missing_field: return "missing_field";
        case ErrorCode::invalid_field: return "invalid_field";
        case ErrorCode::unknown_action: return "unknown_action";
        case ErrorCode::nothing_to_send: return "nothing_to_send";
        case ErrorCode::too_many_items: return "too_many_items";
        case ErrorCode::body_too_large: return "body_too_large";
        case ErrorCode::headers_too_large: return "headers_too_large";
        case ErrorCode::body_too_slow: return "body_too_slow";
        case ErrorCode::bad_request: return "bad_request";
        case ErrorCode::method_not_allowed: return "method_not_allowed";
        case ErrorCode::not_found: return "not_found";
        case ErrorCode::host_denied: return "host_denied";
        case ErrorCode::idempotency_conflict: return "idempotency_conflict";
        case ErrorCode::client_not_running: return "client_not_running";
        case ErrorCode::client_hidden: return "client_hidden";
        case ErrorCode::client_hung: return "client_hung";
        case ErrorCode::not_foreground: return "not_foreground";
        case ErrorCode::menu_stuck: return "menu_stuck";
        case ErrorCode::session_locked: return "session_locked";
        case ErrorCode::secure_desktop: return "secure_desktop";
        case ErrorCode::user_typing: return "user_typing";
        case ErrorCode::paste_not_read: return "paste_not_read";
        case ErrorCode::clipboard_failed: return "clipboard_failed";
        case ErrorCode::download_failed: return "download_failed";
        case ErrorCode::download_refused: return "download_refused";
        case ErrorCode::picture_invalid: return "picture_invalid";
        case ErrorCode::desktop_busy: return "desktop_busy";
        case ErrorCode::service_busy: return "service_busy";
        case ErrorCode::stopping: return "stopping";
        case ErrorCode::update_in_progress: return "update_in_progress";
        case ErrorCode::caller_gone: return "caller_gone";
        case ErrorCode::expired: return "expired";
        case ErrorCode::timeout: return "timeout";
        case ErrorCode::action_failed: return "action_failed";
        case ErrorCode::internal_error: return "internal_error";
        case ErrorCode::origin_denied: return "origin_denied";
        case ErrorCode::origin_pending: return "origin_pending";
        case ErrorCode::origin_cooldown: return "origin_cooldown";
        case ErrorCode::capture_failed: return "capture_failed";
        case ErrorCode::all_captures_failed: return "all_captures_failed";
        case ErrorCode::page_http_error: return "page_http_error";
        case ErrorCode::element_not_found: return "element_not_found";
        case ErrorCode::update_failed: return "update_failed";
    }
    return "internal_error";
}

const std::vector<ErrorCode>& all_error_codes() {
    static const std::vector<ErrorCode> all = {
        ErrorCode::not_json,
        ErrorCode::invalid_json,
        ErrorCode::missing_field,
        ErrorCode::invalid_field,
        ErrorCode::unknown_action,
        ErrorCode::nothing_to_send,
        ErrorCode::too_many_items,
        ErrorCode::body_too_large,
        ErrorCode::headers_too_large,
        ErrorCode::body_too_slow,
        ErrorCode::bad_request,
        ErrorCode::method_not_allowed,
        ErrorCode::not_found,
        ErrorCode::host_denied,
        ErrorCode::idempotency_conflict,
        ErrorCode::client_not_running,
        ErrorCode::client_hidden,
        ErrorCode::client_hung,
        ErrorCode::not_foreground,
        ErrorCode::menu_stuck,
        ErrorCode::session_locked,
        ErrorCode::secure_desktop,
        ErrorCode::user_typing,
        ErrorCode::paste_not_read,
        ErrorCode::clipboard_failed,
        ErrorCode::download_failed,
        ErrorCode::download_refused,
        ErrorCode::picture_invalid,
        ErrorCode::desktop_busy,
        ErrorCode::service_busy,
        ErrorCode::stopping,
        ErrorCode::update_in_progress,
        ErrorCode::caller_gone,
        ErrorCode::expired,
        ErrorCode::timeout,
        ErrorCode::action_failed,
        ErrorCode::internal_error,
        ErrorCode::origin_denied,
        ErrorCode::origin_pending,
        ErrorCode::origin_cooldown,
        ErrorCode::capture_failed,
        ErrorCode::all_captures_failed,
        ErrorCode::page_http_error,
        ErrorCode::element_not_found,
        ErrorCode::update_failed};
    return all;
}

ErrorCode code_of(const std::exception& e, ErrorCode fallback) {
    if (const auto* coded = dynamic_cast<const CodedError*>(&e)) return coded->code;
    return fallback;
}

}  // namespace qp::net
