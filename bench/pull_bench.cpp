// The full pull of a generated large gym against the local backend (as
// started by scripts/backend-up), side by side with the same requests made by
// the hosted backend's official JavaScript client writing into SQLite
// (bench/reference, installed once with "npm install" there).
//
// Prints the time and resident memory of each side and their ratio. Reads
// GYM_TEST_BACKEND_URL, GYM_TEST_ANON_KEY and GYM_TEST_DB_URL; "--scale N"
// divides the generated sizes; "--no-reference" skips the reference side.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "generated_gym.hpp"
#include "integration/sync/support.hpp"

using namespace gym::sync;
using namespace gym::sync::itest;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// User plus system CPU time of this process (every thread) in seconds.
double cpuSeconds(int who = RUSAGE_SELF) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// A line of /proc/self/status in megabytes ("VmRSS", "VmHWM").
double statusMb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  return 0;
}

// Single quotes for a shell word.
std::string shellWord(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Reference {
  double seconds = 0;
  long long rows = 0;
  double rssMb = 0;
};

std::optional<Reference> runReference(const BackendEnv& env, const SyncWorld& w, const std::filesystem::path& file) {
  const std::filesystem::path dir = GYM_BENCH_REFERENCE_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "better-sqlite3")) {
    std::fprintf(stderr, "pull_bench: run \"npm install\" in %s for the reference side\n", dir.c_str());
    return std::nullopt;
  }
  std::filesystem::remove(file);
  const std::string command = "cd " + shellWord(dir.string()) + " && GYM_BENCH_URL=" + shellWord(env.url) +
                              " GYM_BENCH_ANON_KEY=" + shellWord(env.anonKey) +
                              " GYM_BENCH_EMAIL=" + shellWord(w.email) +
                              " GYM_BENCH_PASSWORD=" + shellWord(kWorldPassword) +
                              " GYM_BENCH_DB=" + shellWord(file.string()) + " node pull.mjs";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "pull_bench: the reference side failed\n%s\n", out.c_str());
    return std::nullopt;
  }
  auto result = nlohmann::json::parse(out.substr(out.rfind('{')), nullptr, false);
  if (result.is_discarded()) return std::nullopt;
  return Reference{result.value("seconds", 0.0), result.value("rows", 0LL), result.value("rssMb", 0.0)};
}

}  // namespace

int main(int argc, char** argv) {
  int scale = 1;
  bool reference = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--scale" && i + 1 < argc) scale = std::max(1, std::atoi(argv[++i]));
    if (std::string(argv[i]) == "--no-reference") reference = false;
  }
  auto env = backendEnv();
  if (!env) {
    std::fprintf(stderr,
                 "pull_bench: set GYM_TEST_BACKEND_URL, GYM_TEST_ANON_KEY and GYM_TEST_DB_URL "
                 "(eval \"$(scripts/backend-up --data DIR)\")\n");
    return 2;
  }
  spdlog::set_level(std::getenv("GYM_BENCH_DEBUG") ? spdlog::level::debug : spdlog::level::warn);
  SyncWorld w(*env);
  bench::generateGym(w, scale);
  const auto referenceFile = w.dir.path() / "reference.db";

  // A first reference run warms the backend's caches for both measured runs.
  if (reference) runReference(*env, w, referenceFile);

  const double rssBefore = statusMb("VmRSS");
  const double cpuBefore = cpuSeconds();
  const double loopBefore = cpuSeconds(RUSAGE_THREAD);
  auto start = std::chrono::steady_clock::now();
  w.pullOnly();
  const double pullSeconds = seconds(start);
  const double pullCpu = cpuSeconds() - cpuBefore;
  const double loopCpu = cpuSeconds(RUSAGE_THREAD) - loopBefore;
  const double rssAfter = statusMb("VmRSS");
  const auto pulled = bench::mirroredRows(w);
  std::printf("product pull: %lld rows in %.2f s (%.0f rows/s); resident %.1f MB after (+%.1f MB), peak %.1f MB\n",
              static_cast<long long>(pulled), pullSeconds, pulled / pullSeconds, rssAfter, rssAfter - rssBefore,
              statusMb("VmHWM"));
  // The loop (this thread) writes the mirror; the requests and their
  // answers' parsing run on threads of their own.
  std::printf("product pull: %.2f s of CPU in this process, %.2f s of it on the loop (%.0f%% of the wall time)\n",
              pullCpu, loopCpu, 100.0 * loopCpu / pullSeconds);

  if (!reference) return 0;
  auto ref = runReference(*env, w, referenceFile);
  if (!ref) return 1;
  std::printf("reference (official JS client + better-sqlite3): %lld rows in %.2f s; resident %.1f MB after\n",
              ref->rows, ref->seconds, ref->rssMb);
  std::printf("ratio: the product's pull is %.2f times as fast as the reference\n", ref->seconds / pullSeconds);
  return 0;
}
