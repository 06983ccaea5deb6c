/*
 * Turns one snapshot of the adaptor's counters into Prometheus metric families and, together with
 * the process collector's families, into the text exposition format. Collect fills one snapshot
 * and then calls addConnections, addSessions and addCache in that order, which fixes the order the
 * families appear in. Each helper pushes a family and then adds samples to out.back(), so a sample
 * always lands on the family pushed just before it. Every value is converted to double, as the
 * client library's samples require.
 */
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

// Starts a family with no samples; the add helpers or histogram() give it its samples.
MetricFamily family(std::string name, std::string help, MetricType type) {
    return MetricFamily{std::move(name), std::move(help), type, {}};
}

// One sample of a counter or gauge family.
void add(MetricFamily &f, double value, Labels labels = {}) {
    // Only the counter or the gauge field is set, chosen by the family's type. Histogram families
    // never pass through here; histogram() fills them itself.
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
    // One unlabelled sample; bool, count and timestamp values all go through the same double
    // conversion.
    MetricFamily f = family(std::move(name), std::move(help), type);
    add(f, static_cast<double>(value));
    return f;
}

// A sample for each label value, zero or not: counts[i] under names[i].
template <std::size_t N>
void addEach(MetricFamily &f, const char *label, const std::array<std::uint64_t, N> &counts,
             const std::array<const char *, N> &names) {
    // Zero counts are emitted too, so each label value exists from the first scrape on. Names are
    // paired with counts by index, so the order of names must follow the order of the counters'
    // enum.
    for (std::size_t i = 0; i < N; ++i) add(f, static_cast<double>(counts[i]), {{label, names[i]}});
}

// A sample for each code seen: counts[i] under code codeText(i).
template <std::size_t N, class CodeText>
void addSeen(MetricFamily &f, const std::array<std::uint64_t, N> &counts, CodeText codeText) {
    // Codes with a zero count produce no series at all, which keeps output small when only a few
    // of the many status slots are ever used.
    for (std::size_t i = 0; i < N; ++i)
        if (counts[i] != 0) add(f, static_cast<double>(counts[i]), {{"code", codeText(i)}});
}

template <std::size_t Bounds>
MetricFamily histogram(std::string name, std::string help, const std::array<double, Bounds> &bounds,
                       const counters::Histogram<Bounds> &h) {
    MetricFamily f = family(std::move(name), std::move(help), MetricType::Histogram);
    ClientMetric m;
    std::uint64_t cumulative = 0;
    // Prometheus buckets are cumulative. For example, buckets {2, 3, 1} with two bounds b0 and b1
    // give (2, b0), (5, b1) and (6, +Inf). Any bucket at or past index Bounds gets the +Inf bound.
    for (std::size_t i = 0; i < h.buckets.size(); ++i) {
        cumulative += h.buckets[i];
        const double bound = i < Bounds ? bounds[i] : std::numeric_limits<double>::infinity();
        m.histogram.bucket.push_back({cumulative, bound});
    }
    // The count is the buckets' total, so that the two always agree within a scrape.
    m.histogram.sample_count = cumulative;
    // The sum comes from the snapshot's own total, not from the bucket counts, so it carries the
    // exact seconds observed.
    m.histogram.sample_sum = h.sumSeconds;
    f.metric.push_back(std::move(m));
    return f;
}

constexpr auto kCounter = MetricType::Counter;
constexpr auto kGauge = MetricType::Gauge;

// The process as a whole, its connections and what comes before a request: TLS and PROXY.
void addConnections(std::vector<MetricFamily> &out, const counters::Snapshot &s) {
    out.push_back(
        family("qvoadaptor_build_info", "The running build: its version and source revision.", kGauge));
    // An info-style gauge: its value is always 1 and the data lives in the version and revision
    // labels.
    add(out.back(), 1, {{"version", node::version_text()}, {"revision", node::kVersion.revision}});
    // Exported as 1 or 0 because a gauge cannot hold a bool.
    out.push_back(single("qvoadaptor_draining",
                         "1 from the first termination signal (or the end of serving) on, else 0.", kGauge,
                         s.draining ? 1 : 0));

    out.push_back(single("qvoadaptor_connections_accepted_total", "HTTPS connections accepted.", kCounter,
                         s.connectionsAccepted));
    out.push_back(single("qvoadaptor_connections_open",
                         "HTTPS connections open, WebSocket sessions included.", kGauge, s.connectionsOpen));
    out.push_back(family("qvoadaptor_tls_handshakes_total",
                         "TLS handshakes by outcome: full, resumed (a session ticket honoured) or failed.",
                         kCounter));
    // Each name is matched to a counter by position, so reordering this list would relabel the
    // samples.
    addEach(out.back(), "outcome", s.handshakes, {"full", "resumed", "failed"});  // as counters::Handshake
    out.push_back(histogram("qvoadaptor_tls_handshake_duration_seconds",
                            "How long successful TLS handshakes took, from the ClientHello's arrival.",
                            counters::kTlsHandshakeBuckets, s.handshakeTimes));
    // Known only once serving has loaded it: no sample rather than a date long past.
    if (s.certificateExpiry != 0)
        out.push_back(single("qvoadaptor_tls_certificate_expiry_timestamp_seconds",
                             "The served certificate's notAfter, in seconds since the epoch.", kGauge,
                             s.certificateExpiry));
    out.push_back(family("qvoadaptor_proxy_headers_total",
                         "PROXY protocol headers on the HTTPS port by outcome: ok (a source taken), local "
                         "(LOCAL, or no source named), refused (missing, malformed, or cut short), timeout "
                         "(not whole within -conntimeout).",
                         kCounter));
    addEach(out.back(), "outcome", s.proxyHeaders,
            {"ok", "local", "refused", "timeout"});  // as counters::ProxyHeaderOutcome
    out.push_back(family("qvoadaptor_http_responses_total", "HTTP responses by status code.", kCounter));
    // Index i stands for status kFirstStatus + i, and that number, as text, becomes the code
    // label.
    addSeen(out.back(), s.responses,
            [](std::size_t i) { return std::to_string(counters::kFirstStatus + i); });
}

// The WebSocket sessions: how many, how they ended, how long they took, what they carried.
void addSessions(std::vector<MetricFamily> &out, const counters::Snapshot &s) {
    out.push_back(
        single("qvoadaptor_websocket_sessions_open", "WebSocket sessions open.", kGauge, s.sessionsOpen));
    out.push_back(single("qvoadaptor_websocket_sessions_total",
                         "WebSocket sessions opened (upgrades accepted).", kCounter, s.sessionsTotal));
    out.push_back(family("qvoadaptor_websocket_closes_total",
                         "WebSocket sessions ended, by the code of the browser's close frame: 1000 to 1015 "
                         "each (1005: it had none; 1006: none came), 3xxx and 4xxx for the application "
                         "ranges, other for the rest.",
                         kCounter));
    // Every close class is emitted, zeros included, with its label taken from closeLabel.
    for (unsigned i = 0; i < counters::kCloseClasses; ++i)
        add(out.back(), static_cast<double>(s.closes[i]), {{"code", std::string(counters::closeLabel(i))}});
    out.push_back(family("qvoadaptor_websocket_session_ends_total",
                         "WebSocket sessions ended, by the side that ended them: browser (its close frame), "
                         "adaptor, proxy (its connection ended), cut (the browser's connection ended "
                         "without a close frame).",
                         kCounter));
    addEach(out.back(), "by", s.sessionEnds,
            {"browser", "adaptor", "proxy", "cut"});  // as counters::SessionEnd
    out.push_back(histogram("qvoadaptor_websocket_session_duration_seconds",
                            "How long WebSocket sessions lasted, from the upgrade to their end.",
                            counters::kSessionBuckets, s.durations));
    out.push_back(histogram("qvoadaptor_websocket_setup_duration_seconds",
                            "How long WebSocket sessions took from the upgrade request to the bridge's first "
                            "byte.",
                            counters::kWebSocketSetupBuckets, s.setupTimes));
    out.push_back(family("qvoadaptor_bridge_bytes_total",
                         "Bytes carried by WebSocket sessions after their first exchange: to_proxy the "
                         "browser's after the X11 setup, to_browser all that the proxy sent.",
                         kCounter));
    addEach(out.back(), "direction", s.bridgedBytes, {"to_proxy", "to_browser"});  // as counters::Direction
    out.push_back(
        family("qvoadaptor_pm_handshakes_total",
               "WebSocket sessions' first exchange (the proxy-socket request) by outcome; failed includes "
               "a proxy side that could not be reached.",
               kCounter));
    // The index order is failed then ok, the reverse of the other outcome lists.
    addEach(out.back(), "outcome", s.pmHandshakes, {"failed", "ok"});
}

// The file cache.
void addCache(std::vector<MetricFamily> &out, const counters::Snapshot &s) {
    out.push_back(single("qvoadaptor_file_cache_hits_total", "Served files answered from memory.", kCounter,
                         s.cacheHits));
    out.push_back(single("qvoadaptor_file_cache_misses_total",
                         "Served files looked up in memory and read from disk.", kCounter, s.cacheMisses));
    out.push_back(single("qvoadaptor_file_cache_bytes",
                         "Bytes the file cache holds: contents, names and bookkeeping.", kGauge,
                         s.cacheBytes));
}

}  // namespace

// Every family in one scrape comes from one snapshot, so values that are read together agree with
// each other.
std::vector<MetricFamily> AdaptorCollector::Collect() const {
    // Large (a count per HTTP status): not on the stack.
    const auto snap = std::make_unique<counters::Snapshot>();
    // Fills the snapshot once; the three helpers below only read it.
    counters::snapshot(*snap);
    std::vector<MetricFamily> out;
    addConnections(out, *snap);
    addSessions(out, *snap);
    addCache(out, *snap);
    return out;
}

std::string metricsText() {
    // The adaptor's families come first, and the process collector's families are moved in after
    // them.
    std::vector<MetricFamily> families = AdaptorCollector().Collect();
    for (MetricFamily &f : ProcessCollector().Collect()) families.push_back(std::move(f));
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    // Calling str() on an rvalue stream hands over its buffer rather than copying the text.
    return std::move(out).str();
}

}  // namespace qvo
