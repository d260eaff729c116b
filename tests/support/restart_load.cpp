// Measures restarts under load: how many requests fail or are cut while a server is replaced K
// times. Prints the counts; the e2e restart test runs the same with the graceful hand-over and
// asks for none.
//   restart_load [--binary PATH] [--rebind] [--signal TERM|KILL] [--restarts K] [--threads N]
//                [--between MS]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/restart_load.h"

int main(int argc, char** argv) {
  e2e::RestartOptions o;
  o.binary = QM_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "restart_load: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--binary") o.binary = value();
    else if (a == "--rebind") o.handOver = false;
    else if (a == "--signal") o.signal = value() == "KILL" ? SIGKILL : SIGTERM;
    else if (a == "--restarts") o.restarts = std::atoi(value().c_str());
    else if (a == "--threads") o.clientThreads = std::atoi(value().c_str());
    else if (a == "--between") o.between = std::chrono::milliseconds(std::atoi(value().c_str()));
    else {
      std::fprintf(stderr, "restart_load: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  e2e::RestartResult r = e2e::RunRestarts(o);
  std::string statuses;
  for (int s : r.exitStatuses) {
    if (!statuses.empty()) statuses += ',';
    statuses += std::to_string(s);
  }
  std::printf("%s %s signal=%s restarts=%d threads=%d: %s exit=[%s]%s%s\n", o.binary.c_str(),
              o.handOver ? "hand-over" : "rebind", o.signal == SIGKILL ? "KILL" : "TERM", r.restartsDone,
              o.clientThreads, r.counts.c_str(), statuses.c_str(), r.error.empty() ? "" : " error: ", r.error.c_str());
  return r.error.empty() ? 0 : 1;
}
