#pragma once
// The site's metrics: the listener that QM_METRICS asks for, showing the server's counts with the
// site's kinds of answers, its log's losses and the process's figures.

#include <memory>

#include "platform/base/error.h"
#include "platform/http/counts.h"
#include "platform/metrics/listener.h"

namespace server {

// Opens the metrics listener at address over counts. The error names the setting and the
// failure ("QM_METRICS: cannot listen on 127.0.0.1:9100: Address already in use").
platform::Error ServeMetrics(const platform::metrics::ListenAddress& address,
                             std::shared_ptr<const platform::http::ServerCounts> counts,
                             std::unique_ptr<platform::metrics::Listener>* out);

}  // namespace server
