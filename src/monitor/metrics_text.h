#pragma once

#include <prometheus/metric_family.h>

#include <string>

namespace rtcmscope::monitor {

/// Appends the exposition text of `f` (format 0.0.4) to `out`: the same bytes as prometheus-cpp's
/// TextSerializer, written straight into one string. Nothing for a family without series.
void AppendFamilyText(std::string& out, const prometheus::MetricFamily& f);

}  // namespace rtcmscope::monitor
