/*
 * Checks the process-wide counters by collecting the adaptor's Prometheus families before and
 * after each bump and comparing the differences, because counts pile up across every test in the
 * process. familyOf finds a family by name, counterOf reads one labelled counter, and bucketOf
 * reads the cumulative count of one histogram bucket. The tests cover histogram bucket edges and
 * sums, how close codes and HTTP statuses fold into labels, that every label value has a sample,
 * the draining and certificate-expiry gauges, counting from many threads, and the check of the
 * metrics listen address.
 */
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "counters.h"
#include "metrics/exporter.h"
#include "metrics/metrics_server.h"

namespace {

using namespace std::chrono_literals;
using prometheus::ClientMetric;
using prometheus::MetricFamily;
namespace counters = qvo::counters;

// Throwing here when a family is missing fails the calling test with the family's name.
const MetricFamily &familyOf(const std::vector<MetricFamily> &fs, std::string_view name) {
    for (const MetricFamily &f : fs)
        if (f.name == name) return f;
    throw std::runtime_error("no family " + std::string(name));
}

// A counter's value for one label value (0 when the label value has no sample yet).
double counterOf(const std::vector<MetricFamily> &fs, std::string_view name, std::string_view label,
                 std::string_view value) {
    // The first metric whose label pair matches gives the value; if no metric has that pair, the
    // result is 0.
    for (const ClientMetric &m : familyOf(fs, name).metric)
        for (const auto &l : m.label)
            if (l.name == label && l.value == value) return m.counter.value;
    return 0;
}

// Every call builds a new collector; the counters themselves are shared, so each collection still
// sees all earlier bumps.
std::vector<MetricFamily> collect() { return qvo::AdaptorCollector().Collect(); }

// The bounds taken from the gains below are 1, 10, 30 and 86400 s. 500 ms and 1000 ms fall at or
// under 1, giving 2; 1001 ms adds one under 10, giving 3; 30000 ms adds one under 30, giving 4; 25
// h is 90000 s, past 86400, so only +Inf rises to 5.
TEST(Metrics, SessionDurationBucketsAreInclusiveAndCumulative) {
    const auto hist = [](const std::vector<MetricFamily> &fs) {
        return familyOf(fs, "qvoadaptor_websocket_session_duration_seconds").metric.at(0).histogram;
    };
    const auto before = hist(collect());
    for (auto lasted : {500ms, 1000ms, 1001ms, 30000ms}) counters::sessionClosed(1000, lasted);
    counters::sessionClosed(1000, std::chrono::hours(25));  // beyond the last bound
    const auto after = hist(collect());

    // The histogram has one bucket per configured bound, plus the +Inf bucket.
    ASSERT_EQ(after.bucket.size(), counters::kSessionBuckets.size() + 1);
    EXPECT_EQ(after.bucket.back().upper_bound, std::numeric_limits<double>::infinity());
    // Cumulative gains per upper bound: a duration equal to a bound falls in that bucket.
    const std::vector<std::pair<double, std::uint64_t>> gains = {
        {1, 2}, {10, 3}, {30, 4}, {86400, 4}, {std::numeric_limits<double>::infinity(), 5}};
    // Only the listed bounds are checked; index i means the same bucket in before and after
    // because the bucket layout is fixed.
    for (auto [bound, gain] : gains) {
        for (std::size_t i = 0; i < after.bucket.size(); ++i) {
            if (after.bucket[i].upper_bound != bound) continue;
            EXPECT_EQ(after.bucket[i].cumulative_count - before.bucket[i].cumulative_count, gain) << bound;
        }
    }
    EXPECT_EQ(after.sample_count - before.sample_count, 5u);
    // The sum is in seconds: 0.5 + 1 + 1.001 + 30 + 90000.
    EXPECT_DOUBLE_EQ(after.sample_sum - before.sample_sum, 0.5 + 1 + 1.001 + 30 + 25 * 3600);
}

// The cumulative count of the bucket with upper bound `bound` of a histogram family.
std::uint64_t bucketOf(const std::vector<MetricFamily> &fs, std::string_view name, double bound) {
    for (const auto &b : familyOf(fs, name).metric.at(0).histogram.bucket)
        if (b.upper_bound == bound) return b.cumulative_count;
    throw std::runtime_error("no bucket " + std::to_string(bound) + " in " + std::string(name));
}

// For the TLS histogram, 1 ms lands on the 0.001 bound and 400 µs below it, so 0.001, 0.0025 and 5
// each gain 2; 6 s reaches only +Inf, which gains 3. The failed 2 ms handshake is in no bucket and
// not in the sum, but it raises the failed outcome counter by 1. For setup, 30 s sits on the 30
// bound, while 30.001 s reaches only +Inf.
TEST(Metrics, TimesFallInTheirBucketsAndFailedHandshakesAreNotTimed) {
    constexpr auto kTls = "qvoadaptor_tls_handshake_duration_seconds";
    constexpr auto kSetup = "qvoadaptor_websocket_setup_duration_seconds";
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const auto before = collect();
    counters::tlsHandshake(counters::Handshake::Full, 1ms);       // on the first bound
    counters::tlsHandshake(counters::Handshake::Resumed, 400us);  // below it
    counters::tlsHandshake(counters::Handshake::Full, 6s);        // beyond the last
    counters::tlsHandshake(counters::Handshake::Failed, 2ms);     // counted, not timed
    counters::webSocketSetup(30s);
    counters::webSocketSetup(30001ms);
    const auto after = collect();

    const auto gain = [&](const char *name, double bound) {
        return bucketOf(after, name, bound) - bucketOf(before, name, bound);
    };
    EXPECT_EQ(gain(kTls, 0.001), 2u);
    EXPECT_EQ(gain(kTls, 0.0025), 2u);
    EXPECT_EQ(gain(kTls, 5), 2u);
    EXPECT_EQ(gain(kTls, kInf), 3u);
    EXPECT_EQ(gain(kSetup, 10), 0u);
    EXPECT_EQ(gain(kSetup, 30), 1u);
    EXPECT_EQ(gain(kSetup, kInf), 2u);
    const auto sum = [&](const char *name) {
        return familyOf(after, name).metric.at(0).histogram.sample_sum -
               familyOf(before, name).metric.at(0).histogram.sample_sum;
    };
    EXPECT_DOUBLE_EQ(sum(kTls), 0.001 + 0.0004 + 6);
    EXPECT_DOUBLE_EQ(sum(kSetup), 60.001);
    EXPECT_EQ(counterOf(after, "qvoadaptor_tls_handshakes_total", "outcome", "failed") -
                  counterOf(before, "qvoadaptor_tls_handshakes_total", "outcome", "failed"),
              1);
}

// Whatever codes browsers send, the close counts stay under a fixed set of labels.
TEST(Metrics, CloseCodesFoldIntoAFixedSetOfLabels) {
    const auto before = collect();
    // Codes 1000 to 1015 each keep their own label, 3000–3999 fold to "3xxx", 4000–4999 to "4xxx",
    // and everything else, including 999, 1016, 2999, 5000 and 0, goes to "other".
    const std::vector<std::pair<unsigned, std::string>> cases = {
        {1000, "1000"},  {1006, "1006"},   {1015, "1015"}, {999, "other"}, {1016, "other"},
        {2999, "other"}, {3000, "3xxx"},   {3999, "3xxx"}, {4000, "4xxx"}, {4999, "4xxx"},
        {5000, "other"}, {65535, "other"}, {0, "other"}};
    std::map<std::string, double> expected;
    for (const auto &[code, label] : cases) {
        counters::sessionClosed(code, 1s);
        ++expected[label];
    }
    // Stepping by 25 from 3000 gives 3000…3975 (40 codes) and 4000…4975 (40 codes).
    for (unsigned code = 3000; code < 5000; code += 25) counters::sessionClosed(code, 1s);  // 80 codes
    expected["3xxx"] += 40;
    expected["4xxx"] += 40;
    const auto after = collect();

    std::set<std::string> labels;
    // expected[code] defaults to 0 for labels that this test never bumped, so each of the 19
    // labels must exist and gain exactly what was sent to it.
    for (const ClientMetric &m : familyOf(after, "qvoadaptor_websocket_closes_total").metric) {
        ASSERT_EQ(m.label.size(), 1u);
        const std::string &code = m.label[0].value;
        labels.insert(code);
        EXPECT_EQ(m.counter.value - counterOf(before, "qvoadaptor_websocket_closes_total", "code", code),
                  expected[code])
            << code;
    }
    std::set<std::string> table = {"3xxx", "4xxx", "other"};
    for (unsigned code = 1000; code <= 1015; ++code) table.insert(std::to_string(code));
    EXPECT_EQ(labels, table);
}

TEST(Metrics, StatusesOutsideTheRangeAreNotCounted) {
    const auto before = collect();
    // Both ends, 100 and 599, are counted; 99 and 600 are dropped.
    for (unsigned status : {99u, 100u, 599u, 600u}) counters::httpResponse(status);
    const auto after = collect();
    const auto responses = [&](std::string_view code) {
        return counterOf(after, "qvoadaptor_http_responses_total", "code", code) -
               counterOf(before, "qvoadaptor_http_responses_total", "code", code);
    };
    EXPECT_EQ(responses("100"), 1);
    EXPECT_EQ(responses("599"), 1);
    // No label outside 100–599 may exist at all, not even with a zero count.
    for (const ClientMetric &m : familyOf(after, "qvoadaptor_http_responses_total").metric) {
        const int code = std::stoi(m.label.at(0).value);
        EXPECT_TRUE(code >= 100 && code <= 599) << code;
    }
}

// Each value counts under its own label, and every label has a sample before any count.
TEST(Metrics, EachOutcomeCountsUnderItsOwnLabel) {
    struct Case {
        const char *family, *label, *value;
        void (*bump)();
    };
    using counters::ProxyHeaderOutcome, counters::SessionEnd, counters::Handshake;
    const std::vector<Case> cases = {
        {"qvoadaptor_proxy_headers_total", "outcome", "ok",
         [] { counters::proxyHeader(ProxyHeaderOutcome::Ok); }},
        {"qvoadaptor_proxy_headers_total", "outcome", "local",
         [] { counters::proxyHeader(ProxyHeaderOutcome::Local); }},
        {"qvoadaptor_proxy_headers_total", "outcome", "refused",
         [] { counters::proxyHeader(ProxyHeaderOutcome::Refused); }},
        {"qvoadaptor_proxy_headers_total", "outcome", "timeout",
         [] { counters::proxyHeader(ProxyHeaderOutcome::Timeout); }},
        {"qvoadaptor_websocket_session_ends_total", "by", "browser",
         [] { counters::sessionEnded(SessionEnd::Browser); }},
        {"qvoadaptor_websocket_session_ends_total", "by", "adaptor",
         [] { counters::sessionEnded(SessionEnd::Adaptor); }},
        {"qvoadaptor_websocket_session_ends_total", "by", "proxy",
         [] { counters::sessionEnded(SessionEnd::Proxy); }},
        {"qvoadaptor_websocket_session_ends_total", "by", "cut",
         [] { counters::sessionEnded(SessionEnd::Cut); }},
        {"qvoadaptor_tls_handshakes_total", "outcome", "full",
         [] { counters::tlsHandshake(Handshake::Full, 1ms); }},
        {"qvoadaptor_tls_handshakes_total", "outcome", "resumed",
         [] { counters::tlsHandshake(Handshake::Resumed, 1ms); }},
        {"qvoadaptor_tls_handshakes_total", "outcome", "failed",
         [] { counters::tlsHandshake(Handshake::Failed, 1ms); }},
        {"qvoadaptor_pm_handshakes_total", "outcome", "ok", [] { counters::pmHandshake(true); }},
        {"qvoadaptor_pm_handshakes_total", "outcome", "failed", [] { counters::pmHandshake(false); }},
        {"qvoadaptor_bridge_bytes_total", "direction", "to_proxy",
         [] { counters::bridged(counters::Direction::ToProxy, 1); }},
        {"qvoadaptor_bridge_bytes_total", "direction", "to_browser",
         [] { counters::bridged(counters::Direction::ToBrowser, 1); }},
    };
    // The families' label values, from the cases: all of them, and only they, have samples.
    std::map<std::string, std::set<std::string>> values;
    // The label values each family should show are collected from the cases themselves.
    for (const Case &c : cases) values[c.family].insert(c.value);
    const auto fresh = collect();
    // Each family must have a sample for every one of its values, and no others, whether or not it
    // has been bumped.
    for (const auto &[name, want] : values) {
        std::set<std::string> got;
        for (const ClientMetric &m : familyOf(fresh, name).metric) got.insert(m.label.at(0).value);
        EXPECT_EQ(got, want) << name;
    }
    // Each bump must raise its own label by exactly 1 and leave the other labels of its family
    // unchanged; bridged with 1 byte adds 1.
    for (const Case &c : cases) {
        const auto before = collect();
        c.bump();
        const auto after = collect();
        for (const std::string &v : values[c.family])
            EXPECT_EQ(counterOf(after, c.family, c.label, v) - counterOf(before, c.family, c.label, v),
                      v == c.value ? 1 : 0)
                << c.family << " bumped " << c.value << ", seen under " << v;
    }
}

TEST(Metrics, DrainingGaugeTurnsToOne) {
    // The first expectation holds only while nothing earlier in the process has called
    // markDraining.
    const auto gauge = [] { return familyOf(collect(), "qvoadaptor_draining").metric.at(0).gauge.value; };
    EXPECT_EQ(gauge(), 0);
    counters::markDraining();
    EXPECT_EQ(gauge(), 1);
}

// The notAfter in both of the forms certificates use: UTCTime up to 2049, GeneralizedTime after.
TEST(Metrics, CertificateExpiryIsTheNotAfterAsUnixTime) {
    constexpr auto kExpiry = "qvoadaptor_tls_certificate_expiry_timestamp_seconds";
    const auto has = [&] {
        for (const MetricFamily &f : collect())
            if (f.name == kExpiry) return true;
        return false;
    };
    EXPECT_FALSE(has());  // nothing loaded yet: no sample
    // Both strings stand for 2 January 03:04:05 UTC, in 2030 as two-digit UTCTime and in 2051 as
    // four-digit GeneralizedTime; the numbers are those instants in Unix seconds.
    const std::vector<std::pair<const char *, double>> cases = {{"300102030405Z", 1893553445},
                                                                {"20510102030405Z", 2556241445}};
    for (const auto &[text, unix] : cases) {
        X509 *cert = X509_new();
        ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert), text), 1) << text;
        counters::certificateLoaded(cert);
        X509_free(cert);
        EXPECT_EQ(familyOf(collect(), kExpiry).metric.at(0).gauge.value, unix) << text;
    }
    // Passing a null certificate removes the sample again.
    counters::certificateLoaded(nullptr);
    EXPECT_FALSE(has());
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
    const auto bytes = [] {
        return counterOf(collect(), "qvoadaptor_bridge_bytes_total", "direction", "to_proxy");
    };
    const double before = bytes();
    std::vector<std::thread> threads;
    // 40 threads × 1000 calls × 3 bytes must add up to exactly 120000.
    for (int t = 0; t < 40; ++t)  // more threads than stripes
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) counters::bridged(counters::Direction::ToProxy, 3);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(bytes() - before, 40 * 1000 * 3);
}

TEST(Metrics, AddressMustBeHostAndPort) {
    // A host is required and the port must lie in 0–65535; an IPv6 host needs closing brackets and
    // must not be empty.
    for (const char *good : {"127.0.0.1:9100", "[::1]:9100", "localhost:0", "0.0.0.0:65535"})
        EXPECT_EQ(qvo::checkMetricsAddress(good), std::nullopt) << good;
    for (const char *bad :
         {"9100", ":9100", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x", "[::1:9100", "[]:80"})
        EXPECT_NE(qvo::checkMetricsAddress(bad), std::nullopt) << bad;
}

}  // namespace
