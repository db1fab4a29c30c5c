// The loopback asset service of the drive benchmark (built by
// bench/drive_bench.py): serves one large asset by range without copying it
// per request, a folder with many entries, and the upload endpoint, which
// streams the multipart body without keeping it and checks the file's bytes
// on the fly. Prints "PORT <n>" once it listens on 127.0.0.1, then one line
// "UPLOAD <bytes> <ok|bad> <dir> <name>" as soon as an upload has been
// received whole, and stops when its standard input ends.
//
// GET /bench/stats answers (and resets) "ranged <n> <bytes> whole <n>": the
// ranged and whole requests of the asset since the last call.
//
// The asset's byte i is (i * 7 + i / 4096) mod 251; an uploaded file is
// expected to hold the asset's bytes repeated (byte i = asset byte i mod its
// size), so uploads of any length can be checked without storing them.
//
//   drive_bench_server <asset size in MiB> <entries in /Many>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

const char kToken[] = "bench-token";

std::string Json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string FileJson(const std::string& name, size_t size, const std::string& id, const std::string& base) {
  return "{\"name\":" + Json(name) + ",\"is_dir\":false,\"size\":" + std::to_string(size) +
         ",\"mtime\":1700000000,\"asset_id\":" + Json(id) + ",\"cdn_url\":" + Json(base + "/blob/" + id) + "}";
}

std::mutex out_mu;  // one line at a time on stdout

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: drive_bench_server <size MiB> <entries>\n");
    return 2;
  }
  const size_t size = std::strtoull(argv[1], nullptr, 10) << 20;
  const int entries = std::atoi(argv[2]);
  std::string big(size, '\0');
  for (size_t i = 0; i < size; ++i) big[i] = static_cast<char>((i * 7 + i / 4096) % 251);

  httplib::Server svr;
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(1000000);
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::string root = "[{\"name\":\"Bench\",\"is_dir\":true,\"size\":0,\"mtime\":0},"
                     "{\"name\":\"Many\",\"is_dir\":true,\"size\":0,\"mtime\":0}]";
  std::string bench = "[" + FileJson("big.bin", size, "big", base) + "]";
  std::string many = "[";
  for (int i = 0; i < entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "file-%05d.txt", i);
    if (i) many += ",";
    many += FileJson(name, 1000, "m" + std::to_string(i), base);
  }
  many += "]";

  std::atomic<long> ranged{0}, ranged_bytes{0}, whole{0};
  auto authorised = [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == std::string("Bearer ") + kToken) return true;
    res.status = 401;
    return false;
  };
  svr.Get("/api/dam/drive/ls", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    std::string path = req.get_param_value("path");
    if (path == "/") {
      res.set_content(root, "application/json");
    } else if (path == "/Bench") {
      res.set_content(bench, "application/json");
    } else if (path == "/Many") {
      res.set_content(many, "application/json");
    } else {
      res.status = 404;
    }
  });
  svr.Get("/api/dam/storage", [&](const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    res.set_content("{\"quota_bytes\":0,\"used_bytes\":0}", "application/json");
  });
  svr.Get("/blob/big", [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.ranges.empty()) {
      auto [first, last] = req.ranges[0];
      ranged++;
      ranged_bytes += (last < 0 ? static_cast<long>(size) - 1 : last) - (first < 0 ? 0 : first) + 1;
    } else {
      whole++;
    }
    // The library cuts the asked range out of the provider's bytes itself.
    res.set_content_provider(size, "application/octet-stream",
                             [&big](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(big.data() + offset, length);
                               return true;
                             });
  });
  svr.Get("/bench/stats", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content("ranged " + std::to_string(ranged.exchange(0)) + " " + std::to_string(ranged_bytes.exchange(0)) +
                        " whole " + std::to_string(whole.exchange(0)) + "\n",
                    "text/plain");
  });
  svr.Post("/api/dam/drive/upload",
           [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
             if (!authorised(req, res)) return;
             std::string part, name, dir;
             size_t received = 0;
             bool same = true;
             reader(
                 [&](const httplib::MultipartFormData& item) {
                   part = item.name;
                   if (part == "file") name = item.filename;
                   return true;
                 },
                 [&](const char* data, size_t n) {
                   if (part == "dir") {
                     dir.append(data, n);
                   } else if (part == "file") {
                     while (n > 0) {
                       size_t at = received % size;
                       size_t k = std::min(n, size - at);
                       if (same && std::memcmp(data, big.data() + at, k) != 0) same = false;
                       data += k;
                       n -= k;
                       received += k;
                     }
                   }
                   return true;
                 });
             {
               std::lock_guard lock(out_mu);
               std::printf("UPLOAD %zu %s %s %s\n", received, same ? "ok" : "bad", dir.c_str(), name.c_str());
               std::fflush(stdout);
             }
             res.set_content("{}", "application/json");
           });

  std::thread server([&] { svr.listen_after_bind(); });
  {
    std::lock_guard lock(out_mu);
    std::printf("PORT %d\n", port);
    std::fflush(stdout);
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  svr.stop();
  server.join();
  return 0;
}
