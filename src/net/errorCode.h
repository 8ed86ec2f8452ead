// The stable codes of the API's error answers: every error body is
// {"error": <text>, "code": <code>} and every `failed` entry carries one.
// Callers branch on the code; the text is for people and may be reworded.
// The README's table lists each code with its status and meaning.
#pragma once

#include <vector>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qp::net {

enum class ErrorCode {
    // The request itself
    not_json,              // 400 the content type is not JSON
    invalid_json,          // 400 the body does not parse
    missing_field,         // 400 a required field is absent
    invalid_field,         // 400 a field has the wrong type or value
    unknown_action,        // 400 `key` names no action
    nothing_to_send,       // 400 nothing usable was given
    too_many_items,        // 400 more items than one composite may carry
    body_too_large,        // 413
    headers_too_large,     // 431
    body_too_slow,         // 408
    bad_request,           // 400 not readable as HTTP
    method_not_allowed,    // 405
    not_found,             // 404 no such path, or no such send
    host_denied,           // 403 the Host header is not this machine's
    idempotency_conflict,  // 422 the key was used for another request
    // The client and the desktop
    client_not_running,    // 400
    client_hidden,         // 400 its main window could not be brought up
    client_hung,           // 400 its main window does not answer
    not_foreground,        // 400 another window is in front
    menu_stuck,            // 400 a menu of the client stays open
    session_locked,        // 400
    secure_desktop,        // 400
    user_typing,           // 400
    paste_not_read,        // 400 the client did not take a paste
    clipboard_failed,      // 400 the clipboard could not be written or checked
    // The content
    download_failed,       // 400 a download failed (the server's status, a timeout, ...)
    download_refused,      // 400 a download was not taken (too large, not allowed)
    picture_invalid,       // 400 a picture that does not decode
    // The service
    desktop_busy,          // 503 the desktop stayed held too long
    service_busy,          // 503 too many requests at once, or no room
    stopping,              // 503
    update_in_progress,    // 503 (and /update while one runs)
    caller_gone,           // 503 the caller went away before its turn
    expired,               // 503 an asynchronous send's deadline passed
    timeout,               // 504
    action_failed,         // 400 the action failed for another reason
    internal_error,        // 500
    // Web pages
    origin_denied,         // 403
    origin_pending,        // 403 the user has not answered yet (Retry-After)
    origin_cooldown,       // 403 an unanswered question's cool-down (Retry-After)
    // Page captures
    capture_failed,        // one URL's capture failed
    all_captures_failed,   // 400 every URL failed
    page_http_error,       // the page answered 4xx or 5xx
    element_not_found,     // the element to capture did not appear
    // Updates
    update_failed,         // 400 the update did not go ahead
};

// The code's name as callers see it: "invalid_json", "client_not_running", ...
std::string_view code_name(ErrorCode code);
// Every code, in declaration order.
const std::vector<ErrorCode>& all_error_codes();

// An error that knows its code; thrown where the cause is known, so the
// answer names it.
struct CodedError : std::runtime_error {
    CodedError(ErrorCode c, const std::string& what) : std::runtime_error(what), code(c) {}
    ErrorCode code;
};

// The code of a caught error: a CodedError's own, else `fallback`.
ErrorCode code_of(const std::exception& e, ErrorCode fallback);

}  // namespace qp::net
