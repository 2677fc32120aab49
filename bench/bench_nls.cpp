// National-language layer and value conversions: comparisons, sort keys,
// code-page conversions and native-value round trips per second.
//
// Locale compares against their peer, ICU's own compare (ucol_strcoll on
// UTF-16 text, with a collator of the same locale and attributes), side by
// side in one run, on 1 and 8 threads at once: key-like texts of 8 to 24
// characters (Latin-1 letters of code page 1252), compared as 8-bit text
// (CompareStringA) and as UTF-16 (CompareStringW). Figures: processor ns per
// compare, the ratio engine / ICU, and the throughput of 8 threads over 1
// thread (wall time: on a busy machine compare the engine's scaling with
// ICU's, measured in the same way). Two figures do not depend on how busy
// the machine is: the processor-time scaling, 8 x (processor ns per compare
// on 1 thread) / (on 8 threads), which falls below 8 when the threads
// contend for a shared cache line, and the voluntary context switches per
// million compares on 8 threads, which rise when they wait for a lock.
#include <unicode/ucol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include "vxllStartup.h"
#include "vxllVariant.h"
#include "vxosNls.h"
#include "vxsdNativeVariantConverter.h"

namespace {

void Measure(const char* name, int rounds, const std::function<void()>& f) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) f();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-44s %10.0f ops/s  (%.1f ns/op)\n", name, rounds / s, s * 1e9 / rounds);
}

double ThreadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Rate {
  double cpuNs = 0;      // processor ns per compare
  double perSecond = 0;  // compares per second, all threads together (wall)
  double waitsPerM = 0;  // voluntary context switches per million compares
};

long VoluntarySwitches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// Runs `work(thread, ops)` on `threads` threads at once; best of three.
Rate RunThreads(int threads, long opsPerThread, const std::function<int(int, long)>& work) {
  Rate best{1e300, 0, 1e300};
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<long long> cpu{0};
    std::atomic<long> waits{0};
    std::atomic<int> sink{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        ready++;
        while (!go.load()) std::this_thread::yield();
        double c0 = ThreadCpuNs();
        long w0 = VoluntarySwitches();
        sink += work(t, opsPerThread);
        cpu += static_cast<long long>(ThreadCpuNs() - c0);
        waits += VoluntarySwitches() - w0;
      });
    while (ready.load() < threads) std::this_thread::yield();
    auto t0 = std::chrono::steady_clock::now();
    go = true;
    for (auto& th : pool) th.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double ops = static_cast<double>(opsPerThread) * threads;
    best.cpuNs = std::min(best.cpuNs, static_cast<double>(cpu.load()) / ops);
    best.perSecond = std::max(best.perSecond, ops / s);
    best.waitsPerM = std::min(best.waitsPerM, static_cast<double>(waits.load()) * 1e6 / ops);
  }
  return best;
}

std::u16string Latin1ToUtf16(const std::string& s) {
  std::u16string w;
  for (char c : s) w.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return w;
}

void LocaleCompares() {
  std::mt19937 rng(11);
  const char extra[] = "\xE9\xE8\xEA\xE0\xE7\xF6\xFC\xDF\xC9\xD6";  // accented letters of 1252 (= Latin-1)
  std::vector<std::string> keys(1024);
  for (auto& k : keys) {
    int len = 8 + static_cast<int>(rng() % 17);
    for (int i = 0; i < len; ++i) {
      unsigned r = rng() % 40;
      k.push_back(r < 26 ? static_cast<char>((rng() % 2 ? 'a' : 'A') + r) : r < 36 ? extra[r - 26] : ' ');
    }
  }
  // Pairs share a prefix now and then, as neighbouring keys of an index do.
  for (size_t i = 1; i < keys.size(); i += 3) keys[i] = keys[i - 1].substr(0, keys[i - 1].size() / 2) + keys[i];
  std::vector<std::u16string> wide;
  for (const auto& k : keys) wide.push_back(Latin1ToUtf16(k));

  struct Mode {
    const char* name;
    uint32_t flags;
    UColAttributeValue strength;
  } modes[] = {{"en-US", 0, UCOL_TERTIARY}, {"en-US, NORM_IGNORECASE", vxos::NORM_IGNORECASE, UCOL_SECONDARY}};
  const long ops = 400000;
  const size_t mask = keys.size() - 1;
  double load[3] = {};
  if (getloadavg(load, 3) < 1) load[0] = -1;
  std::printf("\nlocale compares against ICU (processor ns per compare; x = throughput of 8 threads / 1 thread;\n"
              "cpu x = processor-time scaling; waits = voluntary switches per million compares; load %.1f)\n",
              load[0]);
  std::printf("%-36s %2s | %9s %9s %7s | %8s %8s | %7s %7s | %6s %6s\n", "compare", "th", "engine", "ICU", "ratio",
              "eng x", "ICU x", "eng cpu", "ICU cpu", "waits", "ICU");
  for (const Mode& m : modes) {
    UErrorCode e = U_ZERO_ERROR;
    UCollator* c = ucol_open("en_US", &e);
    ucol_setStrength(c, m.strength);
    ucol_setAttribute(c, UCOL_NORMALIZATION_MODE, UCOL_ON, &e);
    auto icu = [&](int t, long n) {
      int r = 0;
      for (long i = 0; i < n; ++i) {
        size_t a = (static_cast<size_t>(i) * 7 + static_cast<size_t>(t) * 131) & mask, b = (a + 1) & mask;
        r += ucol_strcoll(c, reinterpret_cast<const UChar*>(wide[a].data()), static_cast<int32_t>(wide[a].size()),
                          reinterpret_cast<const UChar*>(wide[b].data()), static_cast<int32_t>(wide[b].size()));
      }
      return r;
    };
    auto eightBit = [&](int t, long n) {
      int r = 0;
      for (long i = 0; i < n; ++i) {
        size_t a = (static_cast<size_t>(i) * 7 + static_cast<size_t>(t) * 131) & mask, b = (a + 1) & mask;
        r += vxos::CompareStringA(0x0409, m.flags, keys[a], keys[b]);
      }
      return r;
    };
    auto wideCmp = [&](int t, long n) {
      int r = 0;
      for (long i = 0; i < n; ++i) {
        size_t a = (static_cast<size_t>(i) * 7 + static_cast<size_t>(t) * 131) & mask, b = (a + 1) & mask;
        r += vxos::CompareStringW(0x0409, m.flags, wide[a], wide[b]);
      }
      return r;
    };
    Rate icu1 = RunThreads(1, ops, icu), icu8 = RunThreads(8, ops, icu);
    for (int kind = 0; kind < 2; ++kind) {
      const std::function<int(int, long)> engine = kind == 0 ? std::function<int(int, long)>(eightBit) : wideCmp;
      Rate e1 = RunThreads(1, ops, engine), e8 = RunThreads(8, ops, engine);
      std::string name = std::string(kind == 0 ? "CompareStringA " : "CompareStringW ") + m.name;
      double engScale = e8.perSecond / e1.perSecond, icuScale = icu8.perSecond / icu1.perSecond;
      std::printf("%-36s %2d | %9.1f %9.1f %7.2f |\n", name.c_str(), 1, e1.cpuNs, icu1.cpuNs, e1.cpuNs / icu1.cpuNs);
      std::printf("%-36s %2d | %9.1f %9.1f %7.2f | %8.2f %8.2f | %7.2f %7.2f | %6.1f %6.1f\n", name.c_str(), 8,
                  e8.cpuNs, icu8.cpuNs, e8.cpuNs / icu8.cpuNs, engScale, icuScale, 8 * e1.cpuNs / e8.cpuNs,
                  8 * icu1.cpuNs / icu8.cpuNs, e8.waitsPerM, icu8.waitsPerM);
    }
    ucol_close(c);
  }
  std::printf("goals: engine / ICU at most 2 on one thread; throughput of 8 threads at least 6 x one thread's\n"
              "(on a machine busy with other work, read cpu x and waits: 8 and 0 mean nothing shared is contended)\n\n");
}

}  // namespace

int main() {
  vxFoundationStartup();
  LocaleCompares();
  const std::vector<std::u16string> words = {u"\u017Elu\u0165ou\u010Dk\u00FD", u"hotel", u"chata", u"cukr",
                                             u"\u010Daj", u"co-op", u"Coop", u"abcdefghijklmnop"};
  volatile int sink = 0;
  int n = 0;
  Measure("CompareStringW en-US", 1000000, [&] {
    sink = sink + vxos::CompareStringW(0x0409, 0, words[n % 8], words[(n + 3) % 8]);
    ++n;
  });
  Measure("CompareStringW cs-CZ NORM_IGNORECASE", 1000000, [&] {
    sink = sink + vxos::CompareStringW(0x0405, vxos::NORM_IGNORECASE, words[n % 8], words[(n + 3) % 8]);
    ++n;
  });
  Measure("CompareStringW unknown locale (binary)", 1000000, [&] {
    sink = sink + vxos::CompareStringW(0x0C0F, 0, words[n % 8], words[(n + 3) % 8]);
    ++n;
  });
  char16_t key[256];
  Measure("LCMapStringW sort key cs-CZ", 500000, [&] {
    const auto& w = words[n++ % 8];
    sink = sink + vxos::LCMapStringW(0x0405, vxos::LCMAP_SORTKEY, w.data(), static_cast<int>(w.size()), key, 512);
  });
  Measure("LCMapStringW upper cs-CZ", 1000000, [&] {
    const auto& w = words[n++ % 8];
    sink = sink + vxos::LCMapStringW(0x0405, vxos::LCMAP_UPPERCASE, w.data(), static_cast<int>(w.size()), key, 256);
  });
  const std::string text(64, '\x9E');
  char16_t wide[128];
  Measure("MultiByteToWideChar 1250, 64 bytes", 1000000, [&] {
    sink = sink + vxos::MultiByteToWideChar(1250, 0, text.data(), 64, wide, 128);
  });
  char bytes[256];
  Measure("WideCharToMultiByte 1250, 64 units", 1000000, [&] {
    sink = sink + vxos::WideCharToMultiByte(1250, 0, wide, 64, bytes, 256);
  });
  Measure("WideCharToMultiByte 932, 64 units", 200000, [&] {
    sink = sink + vxos::WideCharToMultiByte(932, 0, wide, 64, bytes, 256);
  });
  uint8_t field[32] = {};
  TvxVariant v(u"hello world");
  Measure("Variant to NullString field and back", 500000, [&] {
    vxVariantToField(vxtNullString, 1250, false, 32, field, v, 0, 0);
    TvxVariant back;
    vxFieldToVariant(vxtNullString, 1250, 32, field, 0, back);
    sink = sink + static_cast<int>(back.RawOleStr().size());
  });
  TvxVariant d(12.5);
  Measure("Variant to Int32 field", 2000000, [&] {
    vxVariantToField(vxtInt32, 0, false, 4, field, d, 0, 0);
  });
  return sink == 42 ? 1 : 0;
}
