#include "metrics/exporter.h"

#include <prometheus/text_serializer.h>

#include <limits>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

#include "counters.h"
#include "version.h"

namespace qvo {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;

MetricFamily family(std::string name, std::string help, MetricType type) {
    return MetricFamily{std::move(name), std::move(help), type, {}};
}

// One sample of a counter or gauge family.
void add(MetricFamily &f, double value, Labels labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    if (f.type == MetricType::Counter)
        m.counter.value = value;
    else
        m.gauge.value = value;
    f.metric.push_back(std::move(m));
}

template <class Number>
MetricFamily single(std::string name, std::string help, MetricType type, Number value) {
    MetricFamily f = family(std::move(name), std::move(help), type);
    add(f, static_cast<double>(value));
    return f;
}

// A sample for each label value, zero or not: counts[i] under names[i].
template <std::size_t N>
void addEach(MetricFamily &f, const char *label, const std::array<std::uint64_t, N> &counts,
             const std::array<const char *, N> &names) {
    for (std::size_t i = 0; i < N; ++i) add(f, static_cast<double>(counts[i]), {{label, names[i]}});
}

// A sample for each code seen: counts[i] under code codeText(i).
template <std::size_t N, class CodeText>
void addSeen(MetricFamily &f, const std::array<std::uint64_t, N> &counts, CodeText codeText) {
    for (std::size_t i = 0; i < N; ++i)
        if (counts[i] != 0) add(f, static_cast<double>(counts[i]), {{"code", codeText(i)}});
}

MetricFamily sessionDurations(const counters::Snapshot &s) {
    MetricFamily f =
        family("qvoadaptor_websocket_session_duration_seconds",
               "How long WebSocket sessions lasted, from the upgrade to their end.", MetricType::Histogram);
    ClientMetric m;
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < s.durations.size(); ++i) {
        cumulative += s.durations[i];
        const double bound = i < counters::kSessionBuckets.size() ? counters::kSessionBuckets[i]
                                                                  : std::numeric_limits<double>::infinity();
        m.histogram.bucket.push_back({cumulative, bound});
    }
    // The count is the buckets' total, so that the two always agree within a scrape.
    m.histogram.sample_count = cumulative;
    m.histogram.sample_sum = s.durationSeconds;
    f.metric.push_back(std::move(m));
    return f;
}

}  // namespace

std::vector<MetricFamily> AdaptorCollector::Collect() const {
    // Large (the close codes one by one): not on the stack.
    const auto snap = std::make_unique<counters::Snapshot>();
    const counters::Snapshot &s = *snap;
    counters::snapshot(*snap);
    std::vector<MetricFamily> out;
    const auto counter = MetricType::Counter;
    const auto gauge = MetricType::Gauge;

    out.push_back(
        family("qvoadaptor_build_info", "The running build: its version and source revision.", gauge));
    add(out.back(), 1, {{"version", node::version_text()}, {"revision", node::kVersion.revision}});

    out.push_back(single("qvoadaptor_connections_accepted_total", "HTTPS connections accepted.", counter,
                         s.connectionsAccepted));
    out.push_back(single("qvoadaptor_connections_open",
                         "HTTPS connections open, WebSocket sessions included.", gauge, s.connectionsOpen));
    out.push_back(family("qvoadaptor_tls_handshakes_total",
                         "TLS handshakes by outcome: full, resumed (a session ticket honoured) or failed.",
                         counter));
    addEach(out.back(), "outcome", s.handshakes, {"full", "resumed", "failed"});  // as counters::Handshake
    out.push_back(family("qvoadaptor_http_responses_total", "HTTP responses by status code.", counter));
    addSeen(out.back(), s.responses,
            [](std::size_t i) { return std::to_string(counters::kFirstStatus + i); });

    out.push_back(
        single("qvoadaptor_websocket_sessions_open", "WebSocket sessions open.", gauge, s.sessionsOpen));
    out.push_back(single("qvoadaptor_websocket_sessions_total",
                         "WebSocket sessions opened (upgrades accepted).", counter, s.sessionsTotal));
    out.push_back(family("qvoadaptor_websocket_closes_total",
                         "WebSocket sessions ended, by the code of the browser's close frame (1005: it had "
                         "none; 1006: none came; other: above 4999).",
                         counter));
    addSeen(out.back(), s.closes, [](std::size_t i) {
        return i < counters::kCloseCodes ? std::to_string(i) : std::string("other");
    });
    out.push_back(sessionDurations(s));
    out.push_back(family("qvoadaptor_bridge_bytes_total",
                         "Bytes carried by WebSocket sessions after their first exchange: to_proxy the "
                         "browser's after the X11 setup, to_browser all that the proxy sent.",
                         counter));
    addEach(out.back(), "direction", s.bridgedBytes, {"to_proxy", "to_browser"});  // as counters::Direction
    out.push_back(
        family("qvoadaptor_pm_handshakes_total",
               "WebSocket sessions' first exchange (the proxy-socket request) by outcome; failed includes "
               "a proxy side that could not be reached.",
               counter));
    addEach(out.back(), "outcome", s.pmHandshakes, {"failed", "ok"});

    out.push_back(single("qvoadaptor_file_cache_hits_total", "Served files answered from memory.", counter,
                         s.cacheHits));
    out.push_back(single("qvoadaptor_file_cache_misses_total",
                         "Served files looked up in memory and read from disk.", counter, s.cacheMisses));
    out.push_back(single("qvoadaptor_file_cache_bytes",
                         "Bytes the file cache holds: contents, names and bookkeeping.", gauge,
                         s.cacheBytes));
    return out;
}

std::string metricsText() {
    std::vector<MetricFamily> families = AdaptorCollector().Collect();
    for (MetricFamily &f : ProcessCollector().Collect()) families.push_back(std::move(f));
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return std::move(out).str();
}

}  // namespace qvo
