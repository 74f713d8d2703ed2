// Serves many synthetic RTCM 3 mount points on one port, as an NTRIP caster does, for the benchmark
// of the monitor of many streams.
//
// Usage: caster_sim [--mounts N] [--port P] [--period-ms MS] [--threads T] [--prefix SIM]
//
// Mount points PREFIX0000, PREFIX0001, ... are served on 127.0.0.1:P (0: a free port). Once
// listening it prints "port P" on a line of its own; SIGUSR1 stalls every mount point (the
// connections stay, no byte flows) and SIGUSR2 ends the stall; on SIGTERM or SIGINT it prints one
// line of totals and ends.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/multi_caster.h"

namespace {

void Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--mounts N] [--port P] [--period-ms MS] [--threads T] [--prefix SIM]\n", argv0);
}

// Each client and each mount point's client needs a descriptor: take as many as allowed.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  long mounts = 100;
  long port = 0;
  long period_ms = 1000;
  long threads = 1;
  std::string prefix = "SIM";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      Usage(argv[0]);
      return 2;
    }
    const char* value = argv[++i];
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    const bool number = end != value && *end == '\0';
    if (arg == "--prefix") {
      prefix = value;
    } else if (arg == "--mounts" && number && n >= 0 && n <= 100000) {
      mounts = n;
    } else if (arg == "--port" && number && n >= 0 && n <= 65535) {
      port = n;
    } else if (arg == "--period-ms" && number && n >= 1) {
      period_ms = n;
    } else if (arg == "--threads" && number && n >= 1 && n <= 64) {
      threads = n;
    } else {
      Usage(argv[0]);
      return 2;
    }
  }
  RaiseDescriptorLimit();

  // The signals are taken by sigwait below, so they are blocked in every thread the caster starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGUSR1);
  sigaddset(&stop_signals, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  rtcmscope::testing::MultiMountCaster::Options options;
  for (long i = 0; i < mounts; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%04ld", i);
    options.mounts.push_back(prefix + name);
  }
  options.period = std::chrono::milliseconds(period_ms);
  options.threads = static_cast<unsigned>(threads);
  options.port = static_cast<std::uint16_t>(port);
  {
    rtcmscope::testing::MultiMountCaster caster(options);
    if (caster.port() == 0) return 1;
    std::printf("port %u\n", caster.port());
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stop_signals, &sig) == 0 && (sig == SIGUSR1 || sig == SIGUSR2)) {
      rtcmscope::testing::MountFault fault;
      fault.stall = sig == SIGUSR1;
      for (const std::string& mount : options.mounts) caster.SetFault(mount, fault);
      std::printf("%s\n", fault.stall ? "stalled" : "flowing");
      std::fflush(stdout);
    }
    const auto t = caster.Totals();
    std::printf(
        "mounts %ld requests %llu connections %llu refusals %llu clients %d frames %llu bytes %llu "
        "sourcetables %llu\n",
        mounts, static_cast<unsigned long long>(t.requests), static_cast<unsigned long long>(t.connections),
        static_cast<unsigned long long>(t.refusals), t.clients, static_cast<unsigned long long>(t.frames),
        static_cast<unsigned long long>(t.bytes), static_cast<unsigned long long>(caster.SourceTableRequests()));
    std::fflush(stdout);
  }
  return 0;
}
