// The line in Prometheus' text exposition format (GET /metrics): its counters, its reply times
// as a histogram, its state, and the trend's latest values as gauges with their units.
#pragma once

#include "line_service.h"

#include <string>

namespace serve {

std::string MetricsText(const LineView& view);

} // namespace serve
