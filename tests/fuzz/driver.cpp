// A seeded random driver for the fuzz targets, for builds without libFuzzer.
//   <target> [--seconds S] [--seed N] [--crash-dir DIR] CORPUS_DIR...
// Every file of the corpus folders runs first (the fixed cases, including any
// crash found before); then mutations of them run until the time is up. An
// input that crashes the target is written to DIR/crash-<seed>-<n> before the
// process dies, to be added to the corpus once mended.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

constexpr std::size_t kMaxInput = 1 << 20;

// The input being run, kept where the signal handler can reach it.
const std::string* current = nullptr;
char crashPath[4096];

void onCrash(int sig) {
  if (current) {
    int fd = ::open(crashPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, current->data(), current->size());
      (void)ignored;
      ::close(fd);
    }
    static const char msg[] = "fuzz: the target crashed; the input is in ";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    ignored = ::write(2, crashPath, std::strlen(crashPath));
    ignored = ::write(2, "\n", 1);
    (void)ignored;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void catchCrashes() {
  // An overflowed stack still gets its report.
  static std::vector<char> altStack(1 << 16);
  stack_t ss{};
  ss.ss_sp = altStack.data();
  ss.ss_size = altStack.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onCrash;
  sa.sa_flags = SA_ONSTACK;
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::sigaction(sig, &sa, nullptr);
}

// Pieces that matter to JSON, query strings and SQL, separated by '|'.
constexpr std::string_view kTokenList =
    R"([|]|{|}|"|\|,|:|null|true|1e999|-0|\u0000|\ud800|%|%0A|%00|%2|&|=|?|(|)|.|!|eq.|not.|in.(|is.null|)"
    R"(select=|order=|limit=|*|::|'|;|--|/*|__CHANNEL__:|fts3_tokenizer(|ATTACH |VACUUM INTO |PRAGMA |cmd|args|token=)"
    "|\xff|\xc3";

std::vector<std::string> splitTokens() {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= kTokenList.size()) {
    auto bar = kTokenList.find('|', start);
    if (bar == std::string_view::npos) bar = kTokenList.size();
    out.emplace_back(kTokenList.substr(start, bar - start));
    start = bar + 1;
  }
  return out;
}

const std::vector<std::string> kTokens = splitTokens();

std::string mutate(std::string s, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  const int steps = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < steps; ++k) {
    switch (rng() % 7) {
      case 0:  // flip a byte
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1 + rng() % 255);
        break;
      case 1:  // insert a random byte
        s.insert(s.begin() + static_cast<long>(pick(s.size() + 1)), static_cast<char>(rng() % 256));
        break;
      case 2:  // insert a token
        s.insert(pick(s.size() + 1), kTokens[pick(kTokens.size())]);
        break;
      case 3:  // delete a slice
        if (!s.empty()) {
          auto at = pick(s.size());
          s.erase(at, 1 + pick(std::min<std::size_t>(16, s.size() - at)));
        }
        break;
      case 4:  // duplicate a slice
        if (!s.empty()) {
          auto at = pick(s.size());
          auto len = 1 + pick(std::min<std::size_t>(64, s.size() - at));
          s.insert(pick(s.size() + 1), s.substr(at, len));
        }
        break;
      case 5: {  // a deep run of one token
        const auto& t = kTokens[pick(8)];
        std::string run;
        const auto times = 1 + pick(rng() % 4 == 0 ? 100000 : 100);
        for (std::size_t i = 0; i < times; ++i) run += t;
        s.insert(pick(s.size() + 1), run);
        break;
      }
      default:  // truncate
        s.resize(pick(s.size() + 1));
        break;
    }
  }
  if (s.size() > kMaxInput) s.resize(kMaxInput);
  return s;
}

void run(const std::string& input) {
  current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  std::uint64_t seed = std::random_device{}();
  std::filesystem::path crashDir = std::filesystem::current_path();
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--crash-dir" && i + 1 < argc) {
      crashDir = argv[++i];
    } else {
      for (const auto& entry : std::filesystem::directory_iterator(a)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
  }
  catchCrashes();
  std::snprintf(crashPath, sizeof crashPath, "%s/crash-%llu-fixed", crashDir.c_str(),
                static_cast<unsigned long long>(seed));
  for (const auto& input : corpus) run(input);
  std::printf("fuzz: %zu fixed cases passed; seed %llu\n", corpus.size(), static_cast<unsigned long long>(seed));

  if (corpus.empty()) corpus.emplace_back();
  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  unsigned long long runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::snprintf(crashPath, sizeof crashPath, "%s/crash-%llu-%llu", crashDir.c_str(),
                  static_cast<unsigned long long>(seed), runs);
    run(mutate(corpus[rng() % corpus.size()], rng));
    ++runs;
  }
  std::printf("fuzz: %llu random inputs in %.1f s, no crash\n", runs, seconds);
  return 0;
}
