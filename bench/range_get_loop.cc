// A reference of the drive benchmark (built by bench/drive_bench.py): reads a
// whole asset as consecutive ranged GETs of one size over one kept-alive
// connection, the way a simple range reader would, and prints
// "<bytes> <seconds>". Fails unless every answer is a 206 of the asked size.
//
//   range_get_loop <url> <asset size in bytes> <bytes per request>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

size_t Count(char*, size_t size, size_t n, void* user) {
  *static_cast<size_t*>(user) += size * n;
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: range_get_loop <url> <size> <chunk>\n");
    return 2;
  }
  const long long size = std::atoll(argv[2]);
  const long long chunk = std::atoll(argv[3]);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  size_t got = 0;
  curl_easy_setopt(h, CURLOPT_URL, argv[1]);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Count);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  auto start = std::chrono::steady_clock::now();
  long long total = 0;
  for (long long at = 0; at < size; at += chunk) {
    long long last = std::min(at + chunk, size) - 1;
    std::string range = std::to_string(at) + "-" + std::to_string(last);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    got = 0;
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 206 || static_cast<long long>(got) != last - at + 1) {
      std::fprintf(stderr, "range %s: %s, status %ld, %zu bytes\n", range.c_str(), curl_easy_strerror(rc), status,
                   got);
      return 1;
    }
    total += static_cast<long long>(got);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%lld %.6f\n", total, seconds);
  curl_easy_cleanup(h);
  return 0;
}
