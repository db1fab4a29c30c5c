// Benchmark: reading a page's message of each shape, beside references
// measured in the same run.
//
// For messages of about 2 MiB (--mib) as the bridge script writes them
// ({"cmd":...,"token":...,"args":...}), each shape a hostile or a busy page
// may send, it times
//   - refused: the first reading pass alone (the envelope: command and
//     proof), all a message that fails the access rule costs;
//   - allowed: both passes (the envelope, then the arguments built) and the
//     check for an argument cut at the nesting bound, then the arguments
//     destroyed: all an allowed call costs before its command runs;
// beside two references on the same text:
//   - nlohmann::json::parse of the whole text into the library's plain JSON
//     type (objects in a std::map) and its destruction;
//   - memchr over the bytes (for a byte the text does not hold): the least
//     any reading of the text costs.
// It also shows WebKit's share of the path: turning the JavaScript string
// the message arrives as into the UTF-8 text both passes read
// (jsc_value_to_string), which no change of ours affects.
//
// Each figure is the median of --runs runs, in milliseconds. Columns: the
// shape, its size, the figure, the reference, and their ratio.
//
//   cmake --build build --target qm-bench-bridge-message
//   build/bench/qm-bench-bridge-message [--runs 9] [--mib 2] [--only SHAPE]
// (--only: the shapes whose name holds SHAPE, e.g. to profile one).
#include <jsc/jsc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/json_shapes.h"
#include "framework/bridge_message.h"

namespace qm {
namespace {

using testing::nested_array;
using testing::nested_growing;
using testing::wide_object;

// A JSON array of items made by `item(i)` until it is about `bytes` long.
std::string array_of(size_t bytes, const std::function<std::string(int)>& item) {
  std::string s = "[";
  for (int i = 0; s.size() < bytes; ++i) {
    if (i) s += ',';
    s += item(i);
  }
  return s + "]";
}

// A paste as JSON.stringify writes it: lines of text with escaped line
// ends and quotes, and some text outside ASCII.
std::string pasted_text(size_t bytes) {
  std::string s = "\"";
  for (int line = 0; s.size() < bytes; ++line) {
    s += line % 7 == 0 ? "    printf(\\\"caf\xC3\xA9 \xE2\x86\x92 %d\\\\n\\\", i); // \xE6\x97\xA5\xE6\x9C\xAC"
                       : "    for (int i = 0; i < count; ++i) total += values[i] * weight(i);";
    s += "\\n";
  }
  return s + "\"";
}

struct Shape {
  std::string name;
  std::string message;
};

std::vector<Shape> shapes(size_t bytes) {
  const std::string head = R"({"cmd":"git_status","token":"0123456789abcdef0123456789abcdef","args":)";
  auto call = [&](const std::string& args) { return head + args + "}"; };
  std::vector<Shape> out;
  // Members of 11 to 12 bytes ("k123456":0,).
  out.push_back({"wide object", call(wide_object(static_cast<int>(bytes / 11)))});
  out.push_back({"many small objects",
                 call("{\"items\":" + array_of(bytes, [](int i) {
                        return "{\"a\":" + std::to_string(i) + ",\"b\":\"x\"}";
                      }) + "}")});
  out.push_back({"long text", call("{\"sessionId\":\"s\",\"data\":" + pasted_text(bytes) + "}")});
  out.push_back({"deep arrays, within the bound",
                 call("{\"a\":" + array_of(bytes, [](int) { return nested_array(kMaxArgsDepth - 2); }) + "}")});
  {
    // Levels of 16 members (about 8 bytes each) around a wide array of
    // empty objects that makes up the rest.
    const size_t levels_bytes = 16 * 8 * kMaxArgsDepth;
    const std::string inner =
        array_of(bytes > levels_bytes ? bytes - levels_bytes : 0, [](int) { return std::string("{}"); });
    out.push_back({"deep objects, each growing late", call(nested_growing(kMaxArgsDepth - 1, 16, inner))});
  }
  out.push_back({"many numbers", call("{\"a\":" + array_of(bytes, [](int i) {
                                        switch (i % 4) {
                                          case 0: return std::to_string(i);
                                          case 1: return std::to_string(-i * 977);
                                          case 2: return std::to_string(i) + ".25";
                                          default: return std::to_string(i % 1000) + "e-3";
                                        }
                                      }) + "}")});
  out.push_back({"byte payload",
                 R"({"cmd":"pty_write_bytes","token":"0123456789abcdef0123456789abcdef","raw":)" +
                     array_of(bytes, [](int i) { return std::to_string(i % 256); }) + "}"});
  out.push_back({"deep arrays, past the bound", call("{\"a\":" + nested_array(static_cast<int>(bytes / 2)) + "}")});
  return out;
}

// The median time of `runs` calls of `fn`, in milliseconds.
double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

int run(int runs, double mib, const std::string& only) {
  const size_t bytes = static_cast<size_t>(mib * (1 << 20));
  JSCContext* js = jsc_context_new();
  std::printf("%-34s %9s %9s %9s %9s %6s %6s %9s %9s\n", "shape", "bytes", "refused", "allowed", "nlohmann",
              "ref/nl", "all/nl", "memchr", "webkit");
  for (const Shape& shape : shapes(bytes)) {
    if (shape.name.find(only) == std::string::npos) continue;
    const std::string& text = shape.message;
    bool ok = true;
    const double refused = median_ms(runs, [&] { ok = read_bridge_envelope(text).ok() && ok; });
    const double allowed = median_ms(runs, [&] {
      auto envelope = read_bridge_envelope(text);
      Invoke call;
      call.body = read_bridge_args(text);
      ok = envelope.ok() && ok;
      (void)too_deep_argument(call);
    });
    const double reference = median_ms(runs, [&] {
      nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
      ok = !v.is_discarded() && ok;
    });
    const void* found = nullptr;
    const double scan = median_ms(runs, [&] { found = std::memchr(text.data(), '\x01', text.size()); });
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    const double webkit = median_ms(runs, [&] { g_free(jsc_value_to_string(value)); });
    g_object_unref(value);
    if (!ok || found) {
      std::fprintf(stderr, "bridge_message_bench: the %s message was not read\n", shape.name.c_str());
      return 1;
    }
    std::printf("%-34s %9zu %9.2f %9.2f %9.2f %6.2f %6.2f %9.3f %9.2f\n", shape.name.c_str(), text.size(), refused,
                allowed, reference, refused / reference, allowed / reference, scan, webkit);
  }
  g_object_unref(js);
  std::printf(
      "\nms, median of %d runs. refused: first pass only; allowed: both passes and the arguments built and\n"
      "destroyed; nlohmann: nlohmann::json::parse of the same text (std::map objects) and destruction;\n"
      "ref/nl, all/nl: refused and allowed over nlohmann; memchr: one scan of the bytes; webkit: WebKit's\n"
      "JavaScript string to UTF-8 text (jsc_value_to_string), before either pass.\n",
      runs);
  return 0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  int runs = 9;
  double mib = 2;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--mib" && i + 1 < argc) {
      mib = std::atof(argv[++i]);
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--mib M] [--only SHAPE]\n", argv[0]);
      return 2;
    }
  }
  return qm::run(runs, mib, only);
}
