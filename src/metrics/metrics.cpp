#include "metrics/metrics.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace qp::metrics {

enum class Kind { counter, gauge, histogram, reading };

struct Registry::Family {
    std::string name, help;
    Kind kind = Kind::counter;
    std::vector<std::string> label_names;
    std::vector<double> buckets;  // histograms
    std::function<GaugeReading()> read;
    struct Series {
        double value = 0;                  // counters, gauges
        std::vector<std::uint64_t> counts;  // histograms: per bucket, not cumulative; +Inf last
        double sum = 0;
        std::uint64_t count = 0;
    };
    std::map<Labels, Series> series;

    Series& at(Labels values) {
        for (auto& v : values)
            if (v.size() > MAX_LABEL_CHARS) v.resize(MAX_LABEL_CHARS);
        auto it = series.find(values);
        if (it == series.end()) {
            if (series.size() >= MAX_SERIES) values.assign(label_names.size(), "other");
            it = series.try_emplace(std::move(values)).first;
            if (kind == Kind::histogram && it->second.counts.empty()) it->second.counts.assign(buckets.size() + 1, 0);
        }
        return it->second;
    }
};

namespace {

const char* type_name(Kind k) {
    switch (k) {
        case Kind::counter: return "counter";
        case Kind::histogram: return "histogram";
        default: return "gauge";
    }
}

std::string help_escaped(const std::string& v) {
    std::string out;
    for (const char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string label_text(const std::vector<std::string>& names, const Labels& values, const std::string& extra = {}) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
        out += (out.empty() ? "" : ",") + names[i] + "=\"" + escaped_label(values[i]) + "\"";
    if (!extra.empty()) out += (out.empty() ? "" : ",") + extra;
    return out.empty() ? "" : "{" + out + "}";
}

}  // namespace

std::string number_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", v);
        return buf;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

std::string escaped_label(const std::string& v) {
    std::string out;
    for (const char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

Registry::Registry() = default;
Registry::~Registry() = default;

void Registry::counter(const std::string& name, const std::string& help, std::vector<std::string> label_names) {
    std::lock_guard lk(m_);
    if (by_name_.count(name)) return;
    auto f = std::make_unique<Family>();
    f->name = name;
    f->help = help;
    f->kind = Kind::counter;
    f->label_names = std::move(label_names);
    by_name_[name] = f.get();
    families_.push_back(std::move(f));
}

void Registry::gauge(const std::string& name, const std::string& help, std::vector<std::string> label_names) {
    counter(name, help, std::move(label_names));
    std::lock_guard lk(m_);
    by_name_[name]->kind = Kind::gauge;
}

void Registry::histogram(const std::string& name, const std::string& help, std::vector<std::string> label_names,
                         std::vector<double> buckets) {
    counter(name, help, std::move(label_names));
    std::lock_guard lk(m_);
    Family* f = by_name_[name];
    if (f->kind == Kind::histogram || !f->series.empty()) return;
    f->kind = Kind::histogram;
    f->buckets = std::move(buckets);
}

void Registry::gauge_reading(const std::string& name, const std::string& help, std::vector<std::string> label_names,
                             std::function<GaugeReading()> read) {
    counter(name, help, std::move(label_names));
    std::lock_guard lk(m_);
    Family* f = by_name_[name];
    f->kind = Kind::reading;
    f->read = std::move(read);
}

Registry::Family* Registry::find(const std::string& name, std::size_t label_count) const {
    const auto it = by_name_.find(name);
    if (it == by_name_.end() || it->second->label_names.size() != label_count) return nullptr;
    return it->second;
}

void Registry::add(const std::string& name, const Labels& values, double by) {
    std::lock_guard lk(m_);
    Family* f = find(name, values.size());
    if (!f || f->kind != Kind::counter || !(by >= 0)) return;  // counters only go up
    f->at(values).value += by;
}

void Registry::set(const std::string& name, const Labels& values, double value) {
    std::lock_guard lk(m_);
    Family* f = find(name, values.size());
    if (!f || f->kind != Kind::gauge) return;
    f->at(values).value = value;
}

void Registry::observe(const std::string& name, const Labels& values, double value) {
    std::lock_guard lk(m_);
    Family* f = find(name, values.size());
    if (!f || f->kind != Kind::histogram || std::isnan(value)) return;
    auto& s = f->at(values);
    std::size_t i = 0;
    while (i < f->buckets.size() && value > f->buckets[i]) ++i;
    ++s.counts[i];
    s.sum += value;
    ++s.count;
}

void Registry::touch(const std::string& name, const Labels& values) {
    std::lock_guard lk(m_);
    if (Family* f = find(name, values.size()); f && f->kind != Kind::reading) f->at(values);
}

std::string Registry::text() const {
    // The readings are taken first, outside the lock: they may ask other
    // parts of the service, which may count something meanwhile.
    std::vector<std::pair<const Family*, std::function<GaugeReading()>>> readers;
    {
        std::lock_guard lk(m_);
        for (const auto& f : families_)
            if (f->kind == Kind::reading) readers.emplace_back(f.get(), f->read);
    }
    std::map<const Family*, GaugeReading> readings;
    for (const auto& [f, read] : readers) {
        try {
            if (read) readings[f] = read();
        } catch (...) {
            // A reading that fails is left out of this scrape.
        }
    }
    std::string out;
    std::lock_guard lk(m_);
    for (const auto& f : families_) {
        out += "# HELP " + f->name + " " + help_escaped(f->help) + "\n";
        out += "# TYPE " + f->name + " " + type_name(f->kind) + "\n";
        if (f->kind == Kind::reading) {
            std::size_t n = 0;
            for (const auto& [labels, value] : readings[f.get()]) {
                if (labels.size() != f->label_names.size() || ++n > MAX_SERIES) continue;
                out += f->name + label_text(f->label_names, labels) + " " + number_text(value) + "\n";
            }
            continue;
        }
        if (f->series.empty() && f->label_names.empty() && f->kind != Kind::histogram) {
            out += f->name + " 0\n";
            continue;
        }
        for (const auto& [labels, s] : f->series) {
            if (f->kind != Kind::histogram) {
                out += f->name + label_text(f->label_names, labels) + " " + number_text(s.value) + "\n";
                continue;
            }
            std::uint64_t cumulative = 0;
            for (std::size_t i = 0; i <= f->buckets.size(); ++i) {
                cumulative += s.counts[i];
                const std::string le =
                    "le=\"" + (i < f->buckets.size() ? number_text(f->buckets[i]) : std::string("+Inf")) + "\"";
                out += f->name + "_bucket" + label_text(f->label_names, labels, le) + " " +
                       std::to_string(cumulative) + "\n";
            }
            out += f->name + "_sum" + label_text(f->label_names, labels) + " " + number_text(s.sum) + "\n";
            out += f->name + "_count" + label_text(f->label_names, labels) + " " + std::to_string(s.count) + "\n";
        }
    }
    return out;
}

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace qp::metrics
