#include "capture/sectionCut.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "capture/sendDrawImage.h"
#include "logging/shortenForLog.h"
#include "picture/base64.h"
#include "picture/imageCodec.h"
#include "platform/pace.h"

namespace qp::capture {
namespace {

using picture::Picture;

// The picture workers: as many threads as cores, for the life of the process.
asio::thread_pool& picture_workers() {
    static auto* pool = new asio::thread_pool(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    return *pool;
}

template <class T>
awaitable<T> run_job(std::function<T()> job) {
    co_return job();
}

// Runs `job` on a picture worker; the caller resumes on its own loop.
template <class T>
awaitable<T> on_workers(std::function<T()> job) {
    co_return co_await asio::co_spawn(picture_workers().get_executor(), run_job<T>(std::move(job)),
                                      asio::use_awaitable);
}

// What one look at the page tells: each child's box in document coordinates
// (null when it is not rendered), and the first thing found that would make
// one screenshot differ from the children's own.
const char* kSurveyFn = R"JS((container) => {
  const kids = Array.from(container.querySelectorAll(':scope > div'));
  const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '');
  const box = (e) => {
    if (!e.isConnected || e.getClientRects().length === 0) return null;
    const r = e.getBoundingClientRect();
    return {x: r.x + scrollX, y: r.y + scrollY, width: r.width, height: r.height};
  };
  const hazard = (() => {
    for (const e of document.querySelectorAll('*')) {
      const p = getComputedStyle(e).position;
      if ((p === 'fixed' || p === 'sticky') && e.getClientRects().length > 0) return {kind: p, what: name(e)};
    }
    for (const k of kids) {
      const r = k.getBoundingClientRect();
      for (let a = k.parentElement; a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
        const s = getComputedStyle(a);
        if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
        const c = a.getBoundingClientRect();
        const left = c.left + a.clientLeft, top = c.top + a.clientTop;
        if (r.left < left - 0.5 || r.top < top - 0.5 || r.right > left + a.clientWidth + 0.5 ||
            r.bottom > top + a.clientHeight + 0.5)
          return {kind: 'clipped', what: name(a)};
      }
    }
    for (const e of container.querySelectorAll('img[loading=lazy], iframe[loading=lazy]'))
      if (e.tagName !== 'IMG' || !e.complete) return {kind: 'lazy', what: name(e)};
    return null;
  })();
  return {kids: kids.map(box), hazard};
})JS";

struct Survey {
    std::vector<std::optional<Box>> kids;
    std::string hazard;  // why one screenshot would differ; empty: nothing found
};

Box box_of(const json& b) {
    return Box{b.value("x", 0.0), b.value("y", 0.0), b.value("width", 0.0), b.value("height", 0.0)};
}

awaitable<Survey> survey(PagePtr page, ElementPtr container) {
    std::vector<Arg> args{Arg(container)};
    const json r = co_await page->call(kSurveyFn, std::move(args));
    if (!r.is_object()) throw DriverError("页面未返回子元素的位置");
    Survey s;
    for (const auto& k : r.value("kids", json::array()))
        s.kids.push_back(k.is_object() ? std::optional<Box>(box_of(k)) : std::nullopt);
    const json h = r.value("hazard", json());
    if (h.is_object()) {
        const std::string kind = h.value("kind", ""), what = logging::shorten_for_log(h.value("what", ""));
        if (kind == "fixed" || kind == "sticky")
            s.hazard = "页面有" + std::string(kind == "fixed" ? "固定" : "粘性") + "定位的元素 " + what;
        else if (kind == "clipped")
            s.hazard = "子元素被可滚动或裁剪的容器 " + what + " 遮住了一部分";
        else
            s.hazard = "有尚未加载的延迟加载内容 " + what;
    }
    co_return s;
}

std::string size_text(double w, double h) {
    return std::to_string(static_cast<long long>(w)) + "x" + std::to_string(static_cast<long long>(h));
}

// Why the children's boxes cannot be photographed as one; empty when they can.
std::string unusable(const Survey& s, std::size_t child_count) {
    if (s.kids.size() != child_count) return "子元素在截图前发生了变化";
    for (std::size_t i = 0; i < s.kids.size(); ++i)
        if (!s.kids[i] || s.kids[i]->width <= 0 || s.kids[i]->height <= 0)
            return "第 " + std::to_string(i + 1) + " 个子元素没有可截取的尺寸";
    return s.hazard;
}

// The first child (counted from 0) that needs a taller viewport than `v`.
std::optional<std::size_t> first_growth(const Survey& s, ViewportSize v) {
    for (std::size_t i = 0; i < s.kids.size(); ++i)
        if (enlarged_viewport(v, *s.kids[i])) return i;
    return std::nullopt;
}

}  // namespace

CutPlan plan_cut(const std::vector<Box>& child_clips) {
    CutPlan plan;
    double left = child_clips.front().x, top = child_clips.front().y;
    double right = left + child_clips.front().width, bottom = top + child_clips.front().height;
    for (const Box& c : child_clips) {
        left = std::min(left, c.x);
        top = std::min(top, c.y);
        right = std::max(right, c.x + c.width);
        bottom = std::max(bottom, c.y + c.height);
    }
    plan.clip = Box{left, top, right - left, bottom - top};
    for (const Box& c : child_clips) plan.pieces.push_back(Box{c.x - left, c.y - top, c.width, c.height});
    return plan;
}

awaitable<std::vector<std::string>> cut_into_pieces(std::string shot_base64, CutPlan plan) {
    const auto want_w = static_cast<std::uint32_t>(plan.clip.width), want_h = static_cast<std::uint32_t>(plan.clip.height);
    // Jobs are named before they are awaited: a temporary in a co_await
    // expression is destroyed twice by GCC 12.
    std::function<std::shared_ptr<const Picture>()> decode = [text = std::move(shot_base64)]() mutable {
        const auto png = picture::decode_base64_in_place(text);
        auto picture = std::make_shared<const Picture>(picture::decode_picture(png));
        std::string().swap(text);
        return picture;
    };
    auto picture = co_await on_workers(std::move(decode));
    if (picture->width != want_w || picture->height != want_h)
        throw std::runtime_error("浏览器返回的截图为 " + size_text(picture->width, picture->height) + "，不是请求的 " +
                                 size_text(want_w, want_h));
    std::vector<awaitable<std::string>> pieces;
    for (const Box& b : plan.pieces) {
        std::function<std::string()> encode = [picture, b] {
            const auto region =
                picture::region_of(*picture, static_cast<std::uint32_t>(b.x), static_cast<std::uint32_t>(b.y),
                                    static_cast<std::uint32_t>(b.width), static_cast<std::uint32_t>(b.height));
            return picture::encode_base64(picture::encode_png(region));
        };
        pieces.push_back(on_workers(std::move(encode)));
    }
    auto outcomes = co_await run_together(std::move(pieces));
    std::vector<std::string> out;
    out.reserve(outcomes.size());
    for (auto& o : outcomes) {
        if (o.error) std::rethrow_exception(o.error);
        out.push_back(std::move(*o.value));
    }
    co_return out;
}

namespace {

// The boxes of the children read from the page, and the one screenshot that
// holds them, or why they cannot be photographed as one. Grows the viewport
// for a tall first child as the section-by-section capture does.
struct Planned {
    std::optional<CutPlan> plan;
    std::string why_not;
};

awaitable<Planned> plan_shot(PagePtr page, ElementPtr container, std::vector<ElementPtr> children) {
    Planned out;
    Survey s = co_await survey(page, container);
    if (out.why_not = unusable(s, children.size()); !out.why_not.empty()) co_return out;
    // The viewport grows for a tall child as it would before that child's
    // own screenshot; only the first child may need it, the others would
    // otherwise be photographed in a viewport their own screenshots never saw.
    if (auto i = first_growth(s, page->viewport_size())) {
        if (*i != 0) {
            out.why_not = "第 " + std::to_string(*i + 1) + " 个子元素需要更高的视口";
            co_return out;
        }
        co_await adjust_viewport_for_element(page, children.front());
        s = co_await survey(page, container);
        if (out.why_not = unusable(s, children.size()); !out.why_not.empty()) co_return out;
        if (auto j = first_growth(s, page->viewport_size())) {
            out.why_not = "第 " + std::to_string(*j + 1) + " 个子元素需要更高的视口";
            co_return out;
        }
    }
    std::vector<Box> clips;
    for (const auto& k : s.kids) clips.push_back(screenshot_clip(*k));
    CutPlan plan = plan_cut(clips);
    if (plan.clip.width * plan.clip.height > MAX_CUT_PIXELS || plan.clip.width > MAX_CUT_SIDE ||
        plan.clip.height > MAX_CUT_SIDE) {
        out.why_not = "截图区域过大 (" + size_text(plan.clip.width, plan.clip.height) + ")";
        co_return out;
    }
    out.plan = std::move(plan);
    co_return out;
}

}  // namespace

AsyncBudget& shot_memory() {
    static AsyncBudget budget(SHOT_MEMORY_BUDGET);
    return budget;
}

std::size_t shot_memory_units(const Box& clip) {
    // The browser's base64 and its PNG (a screenshot of a real page
    // compresses little: up to 4 bytes a pixel and a third more as text),
    // then the decoded picture (3) beside its pieces being encoded.
    constexpr std::size_t kBytesPerPixel = 8;
    return static_cast<std::size_t>(std::max(0.0, std::ceil(clip.width)) * std::max(0.0, std::ceil(clip.height))) *
           kBytesPerPixel;
}

awaitable<CutShots> take_cut_screenshots(PagePtr page, ElementPtr container, std::vector<ElementPtr> children) {
    CutShots out;
    try {
        Planned p = co_await plan_shot(page, container, children);
        if (!p.plan) {
            out.why_not = std::move(p.why_not);
            co_return out;
        }
        // With `pace = events` the page has settled already (fonts, painted
        // frames) and one shot needs no further pause.
        if (platform::pace() != platform::Pace::events) co_await fixed_pause(Millis(200));
        // The screenshot is taken once its memory fits beside the others
        // being cut, and that memory is held until its pieces are encoded.
        std::size_t units = shot_memory_units(p.plan->clip);
        const bool waited = shot_memory().would_wait(units);
        auto claim = co_await shot_memory().claim(units);
        if (waited) {
            // The page may have changed while others were photographed: its
            // boxes are read again, and a clip that grew claims its new size.
            p = co_await plan_shot(page, container, children);
            if (!p.plan) {
                out.why_not = std::move(p.why_not);
                co_return out;
            }
            if (const std::size_t now = shot_memory_units(p.plan->clip); now > units) {
                claim.reset();
                claim = co_await shot_memory().claim(now);
            }
        }
        std::string shot = co_await page->capture_png_fast(p.plan->clip);
        out.shots = co_await cut_into_pieces(std::move(shot), std::move(*p.plan));
    } catch (const std::exception& e) {
        out.why_not = std::string("整体截图失败: ") + logging::shorten_for_log(e.what());
        out.shots.reset();
    }
    co_return out;
}

}  // namespace qp::capture
