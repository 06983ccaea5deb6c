#include <gtest/gtest.h>

#include <chrono>
#include <limits>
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

const MetricFamily &familyOf(const std::vector<MetricFamily> &fs, std::string_view name) {
    for (const MetricFamily &f : fs)
        if (f.name == name) return f;
    throw std::runtime_error("no family " + std::string(name));
}

// A counter's value for one label value (0 when the label value has no sample yet).
double counterOf(const std::vector<MetricFamily> &fs, std::string_view name, std::string_view label,
                 std::string_view value) {
    for (const ClientMetric &m : familyOf(fs, name).metric)
        for (const auto &l : m.label)
            if (l.name == label && l.value == value) return m.counter.value;
    return 0;
}

std::vector<MetricFamily> collect() { return qvo::AdaptorCollector().Collect(); }

TEST(Metrics, SessionDurationBucketsAreInclusiveAndCumulative) {
    const auto hist = [](const std::vector<MetricFamily> &fs) {
        return familyOf(fs, "qvoadaptor_websocket_session_duration_seconds").metric.at(0).histogram;
    };
    const auto before = hist(collect());
    for (auto lasted : {500ms, 1000ms, 1001ms, 30000ms}) counters::sessionClosed(1000, lasted);
    counters::sessionClosed(1000, std::chrono::hours(25));  // beyond the last bound
    const auto after = hist(collect());

    ASSERT_EQ(after.bucket.size(), counters::kSessionBuckets.size() + 1);
    EXPECT_EQ(after.bucket.back().upper_bound, std::numeric_limits<double>::infinity());
    // Cumulative gains per upper bound: a duration equal to a bound falls in that bucket.
    const std::vector<std::pair<double, std::uint64_t>> gains = {
        {1, 2}, {10, 3}, {30, 4}, {86400, 4}, {std::numeric_limits<double>::infinity(), 5}};
    for (auto [bound, gain] : gains) {
        for (std::size_t i = 0; i < after.bucket.size(); ++i) {
            if (after.bucket[i].upper_bound != bound) continue;
            EXPECT_EQ(after.bucket[i].cumulative_count - before.bucket[i].cumulative_count, gain) << bound;
        }
    }
    EXPECT_EQ(after.sample_count - before.sample_count, 5u);
    EXPECT_DOUBLE_EQ(after.sample_sum - before.sample_sum, 0.5 + 1 + 1.001 + 30 + 25 * 3600);
}

TEST(Metrics, LabelledCountsStayWithinTheirBounds) {
    const auto before = collect();
    for (unsigned code : {1000u, 4999u, 5000u, 65535u}) counters::sessionClosed(code, 1s);
    for (unsigned status : {99u, 100u, 599u, 600u}) counters::httpResponse(status);
    const auto after = collect();

    const auto closes = [&](std::string_view code) {
        return counterOf(after, "qvoadaptor_websocket_closes_total", "code", code) -
               counterOf(before, "qvoadaptor_websocket_closes_total", "code", code);
    };
    EXPECT_EQ(closes("1000"), 1);
    EXPECT_EQ(closes("4999"), 1);
    EXPECT_EQ(closes("other"), 2);
    const auto responses = [&](std::string_view code) {
        return counterOf(after, "qvoadaptor_http_responses_total", "code", code) -
               counterOf(before, "qvoadaptor_http_responses_total", "code", code);
    };
    EXPECT_EQ(responses("100"), 1);
    EXPECT_EQ(responses("599"), 1);
    for (const ClientMetric &m : familyOf(after, "qvoadaptor_http_responses_total").metric) {
        const int code = std::stoi(m.label.at(0).value);
        EXPECT_TRUE(code >= 100 && code <= 599) << code;
    }
}

TEST(Metrics, CountsFromManyThreadsAddUp) {
    const auto bytes = [] {
        return counterOf(collect(), "qvoadaptor_bridge_bytes_total", "direction", "to_proxy");
    };
    const double before = bytes();
    std::vector<std::thread> threads;
    for (int t = 0; t < 40; ++t)  // more threads than stripes
        threads.emplace_back([] {
            for (int i = 0; i < 1000; ++i) counters::bridged(counters::Direction::ToProxy, 3);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(bytes() - before, 40 * 1000 * 3);
}

TEST(Metrics, AddressMustBeHostAndPort) {
    for (const char *good : {"127.0.0.1:9100", "[::1]:9100", "localhost:0", "0.0.0.0:65535"})
        EXPECT_EQ(qvo::checkMetricsAddress(good), std::nullopt) << good;
    for (const char *bad :
         {"9100", ":9100", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:x", "[::1:9100", "[]:80"})
        EXPECT_NE(qvo::checkMetricsAddress(bad), std::nullopt) << bad;
}

}  // namespace
