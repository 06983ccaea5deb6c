// The metrics operators scrape: the adaptor's counts (counters.h) and the process's own
// figures, as prometheus families, written out in the text exposition format.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <string>
#include <vector>

namespace qvo {

// The qvoadaptor_ families, made from the counts at each collection.
class AdaptorCollector : public prometheus::Collectable {
public:
    std::vector<prometheus::MetricFamily> Collect() const override;
};

// The standard process_ families, read from /proc/self at each collection.
class ProcessCollector : public prometheus::Collectable {
public:
    std::vector<prometheus::MetricFamily> Collect() const override;
};

// Both, in the text exposition format (version 0.0.4).
std::string metricsText();
inline constexpr const char *kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace qvo
