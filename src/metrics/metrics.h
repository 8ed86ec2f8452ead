// The service's own counters, gauges and histograms, and their text in the
// Prometheus exposition format (text format 0.0.4).
//
// A family is declared once with its name, help text and label names; a
// sample is named by its family and its label values, in the order of the
// names. Everything is thread-safe. A family holds at most MAX_SERIES label
// sets: further ones are counted under one series whose every label is
// "other", so a caller-chosen value can never grow the text without bound.
// A call for an undeclared family, or with the wrong number of values, does
// nothing: counting never fails the work it counts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qp::metrics {

inline constexpr std::size_t MAX_SERIES = 100;
inline constexpr std::size_t MAX_LABEL_CHARS = 64;

using Labels = std::vector<std::string>;
// What a gauge read at scrape time reports: one value per label set.
using GaugeReading = std::vector<std::pair<Labels, double>>;

class Registry {
public:
    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    void counter(const std::string& name, const std::string& help, std::vector<std::string> label_names = {});
    void gauge(const std::string& name, const std::string& help, std::vector<std::string> label_names = {});
    // `buckets`: upper bounds, ascending; "+Inf" is added.
    void histogram(const std::string& name, const std::string& help, std::vector<std::string> label_names,
                   std::vector<double> buckets);
    // A gauge whose values are read when the text is made (queue lengths,
    // uptime). `read` runs under no lock of the registry.
    void gauge_reading(const std::string& name, const std::string& help, std::vector<std::string> label_names,
                       std::function<GaugeReading()> read);

    void add(const std::string& name, const Labels& values, double by = 1);  // counters
    void set(const std::string& name, const Labels& values, double value);   // gauges
    void observe(const std::string& name, const Labels& values, double value);  // histograms
    // Makes a series exist (at zero) before anything happened, so that a
    // rate over it starts from the service's start.
    void touch(const std::string& name, const Labels& values);

    // The exposition text, families in the order they were declared.
    std::string text() const;

private:
    struct Family;
    Family* find(const std::string& name, std::size_t label_count) const;
    mutable std::mutex m_;
    std::vector<std::unique_ptr<Family>> families_;
    std::map<std::string, Family*> by_name_;
};

// The running service's registry.
Registry& registry();

// A number as the exposition format writes it ("+Inf", "NaN", integers
// without a point).
std::string number_text(double v);
// A label value with \, " and line breaks escaped.
std::string escaped_label(const std::string& v);

}  // namespace qp::metrics
